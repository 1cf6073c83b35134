// The VQ client's cost per request against the VQ stand-in (started by bench/vq/run), beside a
// bare Beast client doing the same PUTs on one kept-alive connection in the same run. Reported
// per request: CPU time of the calling thread (cpu_us) and the 99th percentile of the wall time
// (p99_us). The client's path is the worker's: envelope marshalled, then the worker's own
// TracedRequest (path joined and escaped, trace started, request on the kept-alive connection,
// trace ended into its chain-monitoring histogram).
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

// Runs one request per iteration and reports CPU µs per request and the p99 wall time.
template <typename Request>
void Measure(benchmark::State& state, Request&& request) {
  std::vector<double> wall;
  wall.reserve(100000);
  const double cpuStart = ThreadCPUMicros();
  for (auto _ : state) {
    const auto start = Steady::now();
    if (!request()) {
      state.SkipWithError("request failed (is the stand-in running? see bench/vq/run)");
      return;
    }
    wall.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  const double cpu = ThreadCPUMicros() - cpuStart;
  std::sort(wall.begin(), wall.end());
  state.counters["cpu_us"] = cpu / static_cast<double>(wall.size());
  state.counters["p99_us"] = wall[std::min(wall.size() - 1, wall.size() * 99 / 100)];
}

void BM_VQClientRequest(benchmark::State& state) {
  HTTPClient client(URL{.Host = "127.0.0.1", .Port = Port()}, std::chrono::seconds(1));
  const Envelope envelope = StateEnvelope();
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler(store);
  Measure(state, [&] {
    Result<std::string> body = envelope.Marshal();
    if (!body) return false;
    Result<int> status = TracedRequest(client, spooler, envelope, *body);
    return status && *status == 204;
  });
}
BENCHMARK(BM_VQClientRequest)->UseRealTime();

void BM_BareBeastRequest(benchmark::State& state) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), Port()));
  beast::flat_buffer buffer;
  const Envelope envelope = StateEnvelope();
  const std::string host = fmt::format("127.0.0.1:{}", Port());
  Measure(state, [&] {
    auto body = envelope.Marshal();
    if (!body) return false;
    http::request<http::string_body> req{http::verb::put, kPath, 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*body);
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(stream, buffer, res, ec);
    return !ec && res.result_int() == 204;
  });
}
BENCHMARK(BM_BareBeastRequest)->UseRealTime();

}  // namespace
}  // namespace plo::vqclient
