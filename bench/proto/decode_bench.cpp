// Decoding a realistic 1000-measurement v2 snapshot: the strict decoder against protobuf's own
// JSON parser, and against bare simdjson walks that read the same fields into plain records (the
// floor for any decoder built on simdjson). Prints the two ratios the decoder is held to, from the
// fastest repetition of each benchmark in CPU time. On a shared machine interleave repetitions:
//   plo_proto_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/util/json_util.h>
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/best_time_reporter.h"
#include "lib/proto/json_decoder.h"
#include "lib/proto/testing/request_bodies.h"
#include "v2/measurements.pb.h"

namespace {

namespace v2 = tcms_kova_interface::v2;

constexpr double kTargetSpeedupOverProtobuf = 6.0;
constexpr double kTargetSlowdownOverDomWalk = 3.0;

const std::string& Body() {
  static const std::string kBody = [] {
    std::string b = plo::proto::testing::MakeMeasurementsV2Body();
    plo::proto::ReservePadding(b);
    return b;
  }();
  return kBody;
}

void BM_DecodeJson(benchmark::State& state) {
  std::string body = Body();
  plo::proto::ReservePadding(body);
  for (auto _ : state) {
    v2::Measurements message;
    if (plo::Error err = plo::proto::DecodeJson(body, message)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeJson)->Unit(benchmark::kMicrosecond);

// The same with the message on an arena, as a request handler may hold it: the arena takes the
// place of one heap allocation per measurement and per long string.
void BM_DecodeJsonArena(benchmark::State& state) {
  std::string body = Body();
  plo::proto::ReservePadding(body);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<v2::Measurements>(&arena);
    if (plo::Error err = plo::proto::DecodeJson(body, *message)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeJsonArena)->Unit(benchmark::kMicrosecond);

void BM_JsonStringToMessage(benchmark::State& state) {
  const std::string& body = Body();
  google::protobuf::util::JsonParseOptions options;  // Unknown fields are errors.
  for (auto _ : state) {
    v2::Measurements message;
    if (!google::protobuf::util::JsonStringToMessage(body, &message, options).ok()) {
      state.SkipWithError("JsonStringToMessage failed");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonStringToMessage)->Unit(benchmark::kMicrosecond);

// The fields of a snapshot in plain records, for the bare walks.
struct PlainMeasurement {
  std::string name;
  double analog = 0;
  bool digital = false;
  std::string text;
  std::uint64_t unsignedValue = 0;
  std::int64_t signedValue = 0;
  bool status = false;
};

struct PlainSnapshot {
  std::string berichtId;
  std::uint64_t sequenceNumber = 0;
  std::vector<PlainMeasurement> measurements;
  std::string operationalMode;
  std::string destinationStatus;
  std::string destination;
};

template <typename T>
T FromText(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

void ReadMeasurement(std::string_view key, simdjson::dom::element value, PlainMeasurement& m) {
  if (key == "Name") {
    m.name = std::string_view(value);
  } else if (key == "AnalogValue") {
    m.analog = double(value);
  } else if (key == "DigitalValue") {
    m.digital = bool(value);
  } else if (key == "StringValue") {
    m.text = std::string_view(value);
  } else if (key == "UnsignedValue") {
    m.unsignedValue = FromText<std::uint64_t>(std::string_view(value));
  } else if (key == "SignedValue") {
    m.signedValue = FromText<std::int64_t>(std::string_view(value));
  } else if (key == "Status") {
    m.status = bool(value);
  }
}

void BM_SimdjsonDomWalk(benchmark::State& state) {
  std::string body = Body();
  plo::proto::ReservePadding(body);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    PlainSnapshot snapshot;
    simdjson::dom::element root = parser.parse(simdjson::padded_string_view(body));
    for (auto [key, value] : simdjson::dom::object(root)) {
      if (key == "header") {
        snapshot.berichtId = std::string_view(value["BerichtID"]);
        snapshot.sequenceNumber = std::uint64_t(value["SequenceNumber"]);
      } else if (key == "measurements") {
        for (simdjson::dom::element item : simdjson::dom::array(value)) {
          PlainMeasurement& m = snapshot.measurements.emplace_back();
          for (auto [k, v] : simdjson::dom::object(item)) ReadMeasurement(k, v, m);
        }
      } else if (key == "OperationalMode") {
        snapshot.operationalMode = std::string_view(value);
      } else if (key == "DestinationStatus") {
        snapshot.destinationStatus = std::string_view(value);
      } else if (key == "Destination") {
        snapshot.destination = std::string_view(value);
      }
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonDomWalk)->Unit(benchmark::kMicrosecond);

// The same walk with simdjson's on-demand API. Its kernel is compiled into the caller, so without
// -march flags it is simdjson's portable fallback, unlike the DOM parser's runtime-chosen kernel.
void BM_SimdjsonOndemandWalk(benchmark::State& state) {
  std::string body = Body();
  plo::proto::ReservePadding(body);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    PlainSnapshot snapshot;
    simdjson::ondemand::document doc = parser.iterate(simdjson::padded_string_view(body));
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key();
      simdjson::ondemand::value value = field.value();
      if (key == "measurements") {
        for (simdjson::ondemand::object item : value.get_array()) {
          PlainMeasurement& m = snapshot.measurements.emplace_back();
          for (auto f : item) {
            const std::string_view k = f.unescaped_key();
            simdjson::ondemand::value v = f.value();
            if (k == "Name") {
              m.name = std::string_view(v);
            } else if (k == "AnalogValue") {
              m.analog = double(v);
            } else if (k == "DigitalValue" || k == "Status") {
              (k == "Status" ? m.status : m.digital) = bool(v);
            } else if (k == "StringValue") {
              m.text = std::string_view(v);
            } else if (k == "UnsignedValue") {
              m.unsignedValue = FromText<std::uint64_t>(std::string_view(v));
            } else if (k == "SignedValue") {
              m.signedValue = FromText<std::int64_t>(std::string_view(v));
            }
          }
        }
      } else if (key == "Destination") {
        snapshot.destination = std::string_view(value);
      } else if (key == "OperationalMode") {
        snapshot.operationalMode = std::string_view(value);
      } else if (key == "DestinationStatus") {
        snapshot.destinationStatus = std::string_view(value);
      } else if (key == "header") {
        simdjson::ondemand::object header = value.get_object();
        snapshot.berichtId = std::string_view(header["BerichtID"]);
        snapshot.sequenceNumber = std::uint64_t(header["SequenceNumber"]);
      }
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonOndemandWalk)->Unit(benchmark::kMicrosecond);

// The decoder's ratios to protobuf's own parser and to the bare simdjson walks.
void PrintRatios(const plo::bench::BestTimeReporter& reporter) {
  auto time = [&reporter](const char* name) { return reporter.Nanoseconds(name); };
  const double decode = time("BM_DecodeJson");
  fmt::print("\nJsonStringToMessage / DecodeJson: {:.2f}x faster (target >= {})\n",
             time("BM_JsonStringToMessage") / decode, kTargetSpeedupOverProtobuf);
  fmt::print("DecodeJson / simdjson DOM walk:   {:.2f}x slower (target <= {})\n",
             decode / time("BM_SimdjsonDomWalk"), kTargetSlowdownOverDomWalk);
  fmt::print("DecodeJson on an arena / simdjson DOM walk: {:.2f}x slower\n",
             time("BM_DecodeJsonArena") / time("BM_SimdjsonDomWalk"));
  fmt::print("simdjson on-demand walk / DOM walk: {:.2f}\n",
             time("BM_SimdjsonOndemandWalk") / time("BM_SimdjsonDomWalk"));
}

}  // namespace

int main(int argc, char** argv) {
  // CPU time: the machine this runs on may be shared, which inflates wall-clock time unevenly.
  plo::bench::BestTimeReporter reporter(plo::bench::BestTimeReporter::Clock::CPU,
                                        plo::bench::BestTimeReporter::Key::FunctionName);
  return plo::bench::RunBenchmarks(argc, argv, reporter, PrintRatios);
}
