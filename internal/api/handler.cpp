#include "internal/api/handler.h"

#include <google/protobuf/arena.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>

#include "internal/api/measurements_internal.h"
#include "internal/api/steps_internal.h"
#include "lib/base/object_pool.h"
#include "lib/metrics/metrics.h"
#include "lib/proto/json_decoder.h"
#include "v1/ETCS_balise_message.pb.h"

namespace plo::api {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;

namespace {

constexpr int kStatusUnprocessableEntity = 422;

// The request source in metrics when endpointSources has no entry for the URL.
constexpr std::string_view kDefaultSource = "TCMS";

constexpr std::array<std::string_view, 2> kPutPost = {"PUT", "POST"};
constexpr std::array<std::string_view, 1> kPost = {"POST"};
constexpr std::array<std::string_view, 1> kGet = {"GET"};

// A decoded snapshot lives on an arena for the request: its thousand-odd submessages and texts
// come from large blocks instead of one allocation each. A 1000-measurement snapshot takes about
// 150 KiB, which the first block covers; it is kept for the next request (see SnapshotBlocks).
constexpr size_t kSnapshotArenaFirstBlock = size_t{192} << 10;
constexpr size_t kSnapshotArenaMaxBlock = size_t{256} << 10;

struct SnapshotBlock {
  std::array<char, kSnapshotArenaFirstBlock> bytes;
};

// The first arena blocks, kept between requests: one per snapshot decoded at the same time.
ObjectPool<SnapshotBlock>& SnapshotBlocks() {
  static ObjectPool<SnapshotBlock> blocks([] {
    return std::make_unique_for_overwrite<SnapshotBlock>();  // a block is never read unwritten
  });
  return blocks;
}

// Snapshots decoded and stored at once, one per core the process may run on: decoding is all
// CPU, so more at once only adds memory (a parser, entries and an arena block each) and switches
// between threads.
std::ptrdiff_t UsableCores() {
  cpu_set_t cpus;
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                         ? CPU_COUNT(&cpus)
                         : static_cast<int>(std::thread::hardware_concurrency());
  return std::max<std::ptrdiff_t>(1, usable);
}

std::counting_semaphore<>& SnapshotSlots() {
  static std::counting_semaphore<> slots(UsableCores());
  return slots;
}

// Large bodies are decoded one at a time: the parsed form of a body of tiny elements takes several
// times the body's size, so that several at once could take the memory of the computer. TCMS
// sends bodies far below this; one that large is rare enough to wait.
constexpr size_t kLargeBodyBytes = size_t{1} << 20;
std::binary_semaphore& LargeBodySlot() {
  static std::binary_semaphore slot(1);
  return slot;
}

}  // namespace

bool DecodeBody(Request& request, ResponseWriter& writer, google::protobuf::Message& message,
                log::FormatAt<> readWarning, log::FormatAt<> decodeWarning,
                const proto::JsonParser& parser, const proto::FieldReader& reader) {
  if (request.BodyError) {
    log::WithError(request.BodyError).Warn(readWarning);
    writer.WriteHeader(kStatusBadRequest);
    return false;
  }
  const bool large = request.Body.size() >= kLargeBodyBytes;
  if (large) LargeBodySlot().acquire();
  Error err = proto::DecodeJson(request.Body, message, parser, reader);
  if (large) LargeBodySlot().release();
  if (err) {
    log::WithError(err).Warn(decodeWarning);
    writer.WriteHeader(Is(err, proto::ErrTooManyElements) ? kStatusPayloadTooLarge
                                                          : kStatusBadRequest);
    return false;
  }
  return true;
}

void WriteSuccess(ResponseWriter& writer) { writer.Write(kSuccessBody); }

std::span<const Handler::Route> Handler::Routes() {
  static constexpr std::array<Route, 9> kRoutes = {{
      {"/cc/v1/plo/measurements", kPutPost, "dorn_measurements_v1", "measurements_v1",
       &Handler::HandleMeasurementsV1},
      {"/cc/v2/plo/measurements", kPutPost, "dorn_measurements_v2", "measurements_v2",
       &Handler::HandleMeasurementsV2},
      {"/cc/v1/plo/counters", kPutPost, "dorn_counters", "counters_v1", &Handler::HandleCounters,
       true},
      {"/cc/v1/plo/activefailures", kPutPost, "dorn_openevents", "openevents_v1",
       &Handler::HandleOpenEvents, true},
      {"/cc/v1/plo/event", kPutPost, "dorn_events", "events_v1", &Handler::HandleEvent, true},
      {"/cc/v1/configuration", kPutPost, "dorn_configuration", "configurations_v1",
       &Handler::HandleConfiguration, true},
      {"/cc/v1/etcs/jru", kPutPost, "dorn_jru", "jru_v1", &Handler::HandleJru, true},
      {"/cc/v1/etcs/balise", kPost, "dorn_balises", "balise_v1", &Handler::HandleBalise},
      {"/cc/v1/wakeup", kGet, "dorn_wakeup", "wakeup_v1", &Handler::HandleWakeup},
  }};
  return kRoutes;
}

std::vector<std::string> Handler::DeferringPaths() {
  std::vector<std::string> paths;
  for (const Route& route : Routes()) {
    if (route.Defers) paths.emplace_back(route.Path);
  }
  return paths;
}

Handler::Handler(std::unique_ptr<health::Router> router, Services services)
    : router_(std::move(router)), services_(services) {}

Result<std::unique_ptr<Handler>> New(std::string_view serviceName, Services services,
                                     metrics::Metrics& metrics) {
  Result<std::unique_ptr<health::Router>> router = health::NewRouter(serviceName);
  if (!router) return Fail(router.error());
  std::unique_ptr<Handler> handler(new Handler(std::move(*router), services));

  metrics::EndpointTable knownEndpoints;
  for (const Handler::Route& route : Handler::Routes()) {
    knownEndpoints.emplace(route.Path, route.Endpoint);
  }
  handler->recordAnswer_ = metrics.RecordAnswers(knownEndpoints, std::string(kDefaultSource));
  health::RouteGroup group = health::NewRouteGroup();
  // endpointSources is empty: every request counts under the default source.
  group.WithMiddleware(
      metrics.RecordStatsMiddleware(std::move(knownEndpoints), {}, std::string(kDefaultSource)));
  for (const Handler::Route& route : Handler::Routes()) {
    for (std::string_view method : route.Methods) {
      group.WithHandlerFunc(std::string(route.Path), std::string(method), std::string(route.Name),
                            [h = handler.get(), handle = route.Handle](
                                Request& r, ResponseWriter& w) { (h->*handle)(r, w); });
    }
  }
  if (Error registerErr = handler->router_->RegisterGroup(group)) {
    log::WithError(registerErr).Error("dorn route group failed to register");
    return Fail(registerErr);
  }
  return handler;
}

std::shared_ptr<health::ReadinessCondition> Handler::NewReadinessCondition(std::string name) {
  return router_->NewReadinessCondition(std::move(name));
}

void Handler::AddInfoSection(std::string key, std::function<std::string()> section) {
  router_->AddInfoSection(std::move(key), std::move(section));
}

void Handler::ServeHTTP(Request& request, ResponseWriter& writer) const {
  log::Debug("Handling {} {} from {}", request.Method, request.Target, request.RemoteAddr);
  router_->ServeHTTP(request, writer);
}

template <typename Message>
void Handler::HandleMeasurements(Request& request, ResponseWriter& writer,
                                 log::FormatAt<> validationWarning) const {
  using Steps = SnapshotSteps<Message>;
  SnapshotSlots().acquire();
  const struct SlotRelease {
    ~SlotRelease() { SnapshotSlots().release(); }
  } slot;
  const auto block = SnapshotBlocks().Borrow();  // outlives the arena
  google::protobuf::ArenaOptions arenaOptions;
  arenaOptions.initial_block = block->bytes.data();
  arenaOptions.initial_block_size = block->bytes.size();
  arenaOptions.max_block_size = kSnapshotArenaMaxBlock;
  google::protobuf::Arena arena(arenaOptions);
  Message& message = *google::protobuf::Arena::CreateMessage<Message>(&arena);
  // The measurements themselves go straight from the parsed body into entries, which refer to
  // the parser's texts; the decoder reads the rest (and any array read turns down).
  const proto::JsonParser parser = proto::BorrowJsonParser();
  std::vector<measurements::Entry> entries;
  bool entriesRead = false;
  const proto::FieldReader reader{.Field = Steps::MeasurementsField(),
                                  .Read = [&](simdjson::dom::array array) {
                                    return entriesRead = Steps::kRead(array, entries);
                                  }};
  if (!DecodeBody(request, writer, message, "failed to read measurements request",
                  "failed to decode measurements json", parser, reader)) {
    return;
  }
  if (Error err = Steps::kValidate(message)) {
    log::WithError(err).Warn(validationWarning);
    writer.WriteHeader(kStatusBadRequest);
    return;
  }
  services_.Measurements.CheckSequence(message.header().sequence_number());
  const Result<measurements::Measurements> snapshot =
      Steps::kConvert(message, entriesRead ? &entries : nullptr);
  if (!snapshot) {
    log::WithError(snapshot.error()).Warn("failed to convert measurements object");
    writer.WriteHeader(kStatusBadRequest);
    return;
  }
  if (Error err = services_.Measurements.StoreMeasurements(&*snapshot)) {
    log::WithError(err).Warn("failed to store measurements");
    writer.WriteHeader(kStatusUnprocessableEntity);
    return;
  }
  WriteSuccess(writer);
}

void Handler::HandleMeasurementsV1(Request& request, ResponseWriter& writer) const {
  HandleMeasurements<v1::Measurements>(request, writer,
                                       "failed to validate measurements v1 request");
}

void Handler::HandleMeasurementsV2(Request& request, ResponseWriter& writer) const {
  HandleMeasurements<v2::Measurements>(request, writer,
                                       "failed to validate measurements v2 request");
}

void Handler::HandleBalise(Request& request, ResponseWriter& writer) const {
  v1::ECTS_balise_message message;
  if (!DecodeBody(request, writer, message, "Failed to read balise request",
                  "Failed to decode balise json")) {
    return;
  }
  if (!message.has_header()) {
    log::WithError(ErrMissingHeader).Warn("invalid balise request");
    writer.WriteHeader(kStatusBadRequest);
    return;
  }
  WriteSuccess(writer);
}

void Handler::HandleWakeup(Request&, ResponseWriter& writer) const {
  writer.WriteHeader(kStatusBadRequest);
}

}  // namespace plo::api
