// Bench-only HTTP server (built with PLO_BENCH_ROUTES, never part of the service): the production
// TCMS API handler with the metrics facade configured as in production, plus the bare route
// /bench/bare on the same port, which takes the body the server has read and answers the success
// body without looking at it. bench/ingest/run drives both with wrk.
//
//   plo_ingest_bench_server --body N FILE   writes the N-measurement snapshot body to FILE
//   plo_ingest_bench_server [PORT]          serves on 127.0.0.1:PORT (0 or none: a free port),
//                                           prints "port <n>" once listening, stops on SIGINT or
//                                           SIGTERM
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bodies.h"
#include "internal/api/handler.h"
#include "internal/api/testing/services.h"
#include "lib/amqp/testing/fake_connection.h"
#include "lib/base/allocator.h"
#include "lib/base/context.h"
#include "lib/base/waitgroup.h"
#include "lib/httpserver/server.h"
#include "lib/logging/init.h"
#include "lib/logging/log.h"
#include "lib/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBareRoute = "/bench/bare";
// The snapshot body repeats its sequence number, which the service rightly warns about on every
// request; warnings are off so that the bench measures the route, not the logger.
constexpr std::string_view kLogLevel = "error";
// The metrics facade as the example configuration has it; the endpoint is never started.
constexpr int64_t kUnservedMetricsPort = 9090;

int WriteBody(const char* count, const char* path) {
  const plo::bench::SnapshotBody body(std::stoul(count));
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    fmt::print(stderr, "cannot write {}\n", path);
    return 1;
  }
  std::fwrite(body.Text().data(), 1, body.Text().size(), file);
  return std::fclose(file) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--body") return WriteBody(argv[2], argv[3]);
  const int port = argc > 1 ? std::stoi(argv[1]) : 0;
  plo::TuneAllocator();  // as the service does

  plo::log::LoggingConfig logging;
  logging.StdoutLevel = kLogLevel;
  plo::log::InitLogger(logging);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: all inherit it

  auto [ctx, cancel] = plo::Context::WithCancel(plo::Context::Background());
  plo::WaitGroup wg;
  plo::chainmonitoring::Store chainMonitoring;
  plo::chainmonitoring::Spooler spooler(chainMonitoring);
  plo::metrics::Metrics metrics(plo::metrics::prometheus::DefaultRegistry(), spooler);
  plo::metrics::Config metricsConfig;
  metricsConfig.ChainMonitoring = true;
  metricsConfig.Prometheus =
      plo::metrics::PrometheusConfig{.Port = kUnservedMetricsPort, .Enabled = true};
  if (plo::Error err = metrics.Configure(ctx, wg, metricsConfig, std::nullopt)) {
    plo::log::WithError(err).Fatal("metrics config invalid");
  }

  plo::amqp::testing::FakeConnection connection;  // nothing is sent here
  plo::measurements::Store store;
  auto service = plo::measurements::NewService(connection, metrics, {}, {}, store, "2417", 30s);
  const plo::api::testing::ForwardingServices forwarding(connection, metrics);  // not fed here
  auto handler = plo::api::New("plo_dorn", forwarding.For(*service), metrics);
  if (!handler) plo::log::WithError(handler.error()).Fatal("Cannot initialize health http router");
  const plo::api::Handler& api = **handler;

  auto server = plo::httpserver::Server::Start(
      wg, "127.0.0.1", port,
      [&api](plo::httpserver::Request& r, plo::httpserver::ResponseWriter& w) {
        if (r.Path == kBareRoute) {
          w.Write(plo::api::kSuccessBody);
          return;
        }
        api.ServeHTTP(r, w);
      });
  if (server->Port() == 0) return 1;
  fmt::print("port {}\n", server->Port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  server->Stop();
  cancel();
  wg.Wait();
  return 0;
}
