// Ingestion of a measurement snapshot, in process: the production route (routing, statistics
// middleware, decode, validate, sequence check, convert, store) against a bare simdjson DOM walk
// of the same body, for 1000 and 100 measurements. Prints ns per measurement and the ratio the
// route is held to. The store is warm: after the first iteration every value overwrites its
// entry, as it does for a train that keeps sending the same signals.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/best_time_reporter.h"
#include "bodies.h"
#include "internal/api/handler.h"
#include "internal/api/testing/services.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/metrics/metrics.h"
#include "lib/proto/json_decoder.h"
#include "v2/measurements.pb.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTargetRatio = 2.5;
constexpr int64_t kLargeBody = 1000;
constexpr int64_t kSmallBody = 100;
// Every kMappedEvery-th generated name has a channel name, the others are stored as they come.
constexpr size_t kMappedEvery = 3;

// What a bare walk reads of one measurement. With Text = std::string the walk keeps owned copies,
// as any decoder must (the floor that bench/proto holds the decoder to); with std::string_view it
// only points into the parsed document, the lowest possible floor.
template <typename Text>
struct PlainMeasurement {
  Text name;
  double analog = 0;
  bool digital = false;
  Text text;  // string values, and 64-bit integers (written as JSON strings)
  bool status = false;
};

template <typename Text>
struct PlainSnapshot {
  Text time;
  uint64_t sequence = 0;
  std::vector<PlainMeasurement<Text>> measurements;
  Text mode;
  Text destinationStatus;
  Text destination;
  uint64_t trainSet = 0;
};

template <typename Text>
void BM_DomWalk(benchmark::State& state) {
  const plo::bench::SnapshotBody snapshot(static_cast<size_t>(state.range(0)));
  std::string body = snapshot.Text();
  plo::proto::ReservePadding(body);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    PlainSnapshot<Text> plain;
    simdjson::dom::element root = parser.parse(simdjson::padded_string_view(body));
    for (auto [key, value] : simdjson::dom::object(root)) {
      if (key == "header") {
        plain.time = std::string_view(value["DateAndTime"]);
        plain.sequence = uint64_t(value["SequenceNumber"]);
      } else if (key == "measurements") {
        for (simdjson::dom::element item : simdjson::dom::array(value)) {
          PlainMeasurement<Text>& m = plain.measurements.emplace_back();
          for (auto [k, v] : simdjson::dom::object(item)) {
            if (k == "Name") {
              m.name = std::string_view(v);
            } else if (k == "AnalogValue") {
              m.analog = double(v);
            } else if (k == "DigitalValue") {
              m.digital = bool(v);
            } else if (k == "Status") {
              m.status = bool(v);
            } else {
              m.text = std::string_view(v);
            }
          }
        }
      } else if (key == "OperationalMode") {
        plain.mode = std::string_view(value);
      } else if (key == "DestinationStatus") {
        plain.destinationStatus = std::string_view(value);
      } else if (key == "Destination") {
        plain.destination = std::string_view(value);
      } else if (key == "topology") {
        plain.trainSet = uint64_t(value["TrainSetNumberTrainSet1"]);
      }
    }
    benchmark::DoNotOptimize(plain);
  }
  state.counters["ns/measurement"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DomWalk<std::string>)
    ->Name("BM_DomWalk")
    ->Arg(kLargeBody)
    ->Arg(kSmallBody)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomWalk<std::string_view>)
    ->Name("BM_DomWalkViews")
    ->Arg(kLargeBody)
    ->Arg(kSmallBody)
    ->Unit(benchmark::kMicrosecond);

// The channel-name mapping of a realistic train: part of the names are renamed.
plo::measurements::MorakToChannelNameMap ChannelNames(const std::string& body) {
  plo::measurements::MorakToChannelNameMap map;
  constexpr std::string_view kName = "\"Name\":\"";
  size_t index = 0;
  for (size_t at = body.find(kName); at != std::string::npos; at = body.find(kName, at + 1)) {
    const size_t start = at + kName.size();
    const std::string name = body.substr(start, body.find('"', start) - start);
    if (index++ % kMappedEvery == 0) map.emplace(name, "channel_" + name);
  }
  return map;
}

void BM_Route(benchmark::State& state) {
  plo::bench::SnapshotBody snapshot(static_cast<size_t>(state.range(0)));
  plo::amqp::testing::FakeConnection connection;  // nothing is sent here
  plo::metrics::prometheus::Registry registry;
  plo::chainmonitoring::Store chainMonitoring;
  plo::chainmonitoring::Spooler spooler(chainMonitoring);
  plo::metrics::Metrics metrics(registry, spooler);  // not configured: records nothing
  plo::measurements::Store store;
  auto service = plo::measurements::NewService(connection, metrics, {},
                                               ChannelNames(snapshot.Text()), store, "2417", 30s);
  const plo::api::testing::ForwardingServices forwarding(connection, metrics);  // not fed here
  auto handler = plo::api::New("plo_dorn", forwarding.For(*service), metrics);
  if (!handler) {
    state.SkipWithError(handler.error().Message().c_str());
    return;
  }
  plo::httpserver::Request request;
  request.Method = "PUT";
  request.Target = request.Path = "/cc/v2/plo/measurements";
  request.RemoteAddr = "127.0.0.1:40000";
  request.Body = snapshot.Text();
  uint32_t sequence = 1;
  for (auto _ : state) {
    snapshot.SetSequence(request.Body, sequence++);
    plo::httpserver::ResponseWriter writer;
    (*handler)->ServeHTTP(request, writer);
    if (writer.Status() != 200) {
      state.SkipWithError("the route did not answer 200");
      break;
    }
  }
  state.counters["ns/measurement"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Route)->Arg(kLargeBody)->Arg(kSmallBody)->Unit(benchmark::kMicrosecond);

// The decoding step alone (on an arena, as the route decodes), to show where the route's time goes.
void BM_DecodeOnly(benchmark::State& state) {
  const plo::bench::SnapshotBody snapshot(static_cast<size_t>(state.range(0)));
  std::string body = snapshot.Text();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto& message =
        *google::protobuf::Arena::CreateMessage<tcms_kova_interface::v2::Measurements>(&arena);
    if (plo::Error err = plo::proto::DecodeJson(body, message)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_DecodeOnly)->Arg(kLargeBody)->Arg(kSmallBody)->Unit(benchmark::kMicrosecond);

// The per-measurement times and the route's ratios to the bare walks.
void PrintRatios(const plo::bench::BestTimeReporter& reporter) {
  fmt::print("\n{:>12} {:>11} {:>11} {:>11} {:>11} {:>22} {:>16}\n", "measurements", "walk ns/m",
             "views ns/m", "decode ns/m", "route ns/m", "route / walk", "route / views");
  for (int64_t n : {kLargeBody, kSmallBody}) {
    const double walk = reporter.Nanoseconds(fmt::format("BM_DomWalk/{}", n));
    const double views = reporter.Nanoseconds(fmt::format("BM_DomWalkViews/{}", n));
    const double decode = reporter.Nanoseconds(fmt::format("BM_DecodeOnly/{}", n));
    const double route = reporter.Nanoseconds(fmt::format("BM_Route/{}", n));
    const auto count = static_cast<double>(n);
    fmt::print("{:>12} {:>11.1f} {:>11.1f} {:>11.1f} {:>11.1f} {:>12.2f}x (<= {}) {:>15.2f}x\n", n,
               walk / count, views / count, decode / count, route / count, route / walk,
               kTargetRatio, route / views);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // CPU time: the machine the benchmark runs on may be shared, and bench/ingest/run sets the
  // route's time beside the HTTP server's CPU time per request.
  plo::bench::BestTimeReporter reporter(plo::bench::BestTimeReporter::Clock::CPU,
                                        plo::bench::BestTimeReporter::Key::RunName);
  return plo::bench::RunBenchmarks(argc, argv, reporter, PrintRatios);
}
