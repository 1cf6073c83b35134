// The VQ client's cost per request against the VQ stand-in (started by bench/vq/run), beside a
// bare Beast client doing the same PUTs (the same bytes) on one kept-alive connection, blocking
// and without a timeout. Reported per request: CPU time of the calling thread (cpu_us) and the
// 99th percentile of the wall time (p99_us), for each client alone and for both side by side
// (BM_VQClientBesideBareBeast, whose ratios bench/vq/run summarises). The client's path is the
// worker's: envelope marshalled, then the worker's own TracedRequest (path joined and escaped,
// trace started, request on the kept-alive connection, trace ended into its chain-monitoring
// histogram).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench/vq/composition.h"
#include "internal/vq/calculators.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/vqclient/client.h"

namespace plo::vqclient {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = boost::asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr char kPath[] = "/api/v1/states/rolling-stock-composition";

uint16_t Port() {
  const char* port = std::getenv("PLO_VQ_BENCH_PORT");
  return static_cast<uint16_t>(port != nullptr ? std::atoi(port) : 45702);
}

double ThreadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

Envelope StateEnvelope() {
  auto message = vq::NewRollingStockCompositionCalculator("2401")->CalculateState(
      vq::bench::CompositionMeasurements(), PseudoIso8601Time::Now());
  return {.Path = kPath, .Method = "PUT", .Message = *message, .Retry = false};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU time of the calling thread and wall time per request, of one client.
class Timing {
 public:
  // The thread's CPU time is read at StartCPU and StopCPU; the requests between them are a block.
  void StartCPU() {
    cpuStart_ = ThreadCPUMicros();
    blockStart_ = walls_.size();
  }
  void StopCPU() {
    blocks_.push_back((ThreadCPUMicros() - cpuStart_) /
                      static_cast<double>(walls_.size() - blockStart_));
  }
  // One request of client, timed; false when it failed.
  template <typename Client>
  bool Request(Client& client) {
    const auto start = Steady::now();
    if (!client.Request()) return false;
    walls_.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    return true;
  }
  // CPU µs per request of each block.
  const std::vector<double>& Blocks() const { return blocks_; }
  double P99() {
    std::sort(walls_.begin(), walls_.end());
    return walls_[std::min(walls_.size() - 1, walls_.size() * 99 / 100)];
  }

 private:
  double cpuStart_ = 0;
  size_t blockStart_ = 0;
  std::vector<double> blocks_;
  std::vector<double> walls_;
};

constexpr char kFailed[] = "request failed (is the stand-in running? see bench/vq/run)";

// The VQ client: the worker's request on its kept-alive connection.
class VQClientSide {
 public:
  VQClientSide() : client_(URL{.Host = "127.0.0.1", .Port = Port()}, std::chrono::seconds(1)) {}
  bool Request() {
    Result<std::string> body = envelope_.Marshal();
    if (!body) return false;
    Result<int> status = TracedRequest(client_, spooler_, envelope_, *body);
    return status && *status == 204;
  }

 private:
  HTTPClient client_;
  const Envelope envelope_ = StateEnvelope();
  chainmonitoring::Store store_;
  chainmonitoring::Spooler spooler_{store_};
};

// A bare Beast client: the same PUT on one kept-alive connection, blocking, without a timeout.
class BareBeastSide {
 public:
  BareBeastSide() {
    stream_.connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), Port()), connect_);
  }
  bool Request() {
    auto body = envelope_.Marshal();
    if (connect_ || !body) return false;
    http::request<http::string_body> req{http::verb::put, kPath, 11};
    req.set(http::field::host, host_);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*body);
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(stream_, buffer_, res, ec);
    return !ec && res.result_int() == 204;
  }

 private:
  boost::asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::error_code connect_;
  beast::flat_buffer buffer_;
  const Envelope envelope_ = StateEnvelope();
  const std::string host_ = fmt::format("127.0.0.1:{}", Port());
};

// One request per iteration; reports CPU µs per request and the p99 wall time.
template <typename Client>
void BM_Request(benchmark::State& state) {
  Client client;
  Timing timing;
  timing.StartCPU();
  for (auto _ : state) {
    if (!timing.Request(client)) {
      state.SkipWithError(kFailed);
      return;
    }
  }
  timing.StopCPU();
  state.counters["cpu_us"] = timing.Blocks().front();
  state.counters["p99_us"] = timing.P99();
}
BENCHMARK(BM_Request<VQClientSide>)->Name("BM_VQClientRequest")->UseRealTime();
BENCHMARK(BM_Request<BareBeastSide>)->Name("BM_BareBeastRequest")->UseRealTime();

// Requests of one client in a row, between two readings of the CPU time.
constexpr int kBlock = 32;

template <typename Client>
bool Block(Client& client, Timing& timing) {
  timing.StartCPU();
  bool ok = true;
  for (int i = 0; i < kBlock && ok; ++i) ok = timing.Request(client);
  timing.StopCPU();
  return ok;
}

// Both clients side by side: per iteration a block of requests of each, the first block of each
// iteration the other client's, so that a change of the machine's load meets both alike. Reports
// each client's CPU per request (the median of its blocks') and p99, and the ratios client/bare:
// for the CPU the median of the ratios of the two blocks of each iteration, which a burst of
// load on the machine during a few blocks does not move.
void BM_VQClientBesideBareBeast(benchmark::State& state) {
  VQClientSide client;
  BareBeastSide bare;
  Timing clientTiming;
  Timing bareTiming;
  bool clientFirst = true;
  for (auto _ : state) {
    const bool ok = clientFirst ? Block(client, clientTiming) && Block(bare, bareTiming)
                                : Block(bare, bareTiming) && Block(client, clientTiming);
    if (!ok) {
      state.SkipWithError(kFailed);
      return;
    }
    clientFirst = !clientFirst;
  }
  std::vector<double> cpuRatios;
  for (size_t i = 0; i < clientTiming.Blocks().size(); ++i) {
    cpuRatios.push_back(clientTiming.Blocks()[i] / bareTiming.Blocks()[i]);
  }
  const double clientP99 = clientTiming.P99();
  const double bareP99 = bareTiming.P99();
  state.counters["client_cpu_us"] = Median(clientTiming.Blocks());
  state.counters["bare_cpu_us"] = Median(bareTiming.Blocks());
  state.counters["client_p99_us"] = clientP99;
  state.counters["bare_p99_us"] = bareP99;
  state.counters["cpu_ratio"] = Median(cpuRatios);
  state.counters["p99_ratio"] = clientP99 / bareP99;
}
BENCHMARK(BM_VQClientBesideBareBeast)->UseRealTime();

}  // namespace
}  // namespace plo::vqclient
