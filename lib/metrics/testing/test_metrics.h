// Test support: a metrics facade of the test's own, configured with the Prometheus back-end on
// (its endpoint never served) over its own registry, chain-monitoring store and spooler, so a
// test reads back exactly what it recorded: how many AMQP sends, from the registry.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/waitgroup.h"
#include "lib/chainmonitoring/spooler.h"
#include "lib/chainmonitoring/store.h"
#include "lib/metrics/metrics.h"
#include "lib/metrics/prometheus/registry.h"

namespace plo::metrics::testing {

struct TestMetrics {
  TestMetrics() {
    Config config;
    config.Prometheus = PrometheusConfig{.Port = 1, .Enabled = true};
    EXPECT_OK(Facade.Configure(Context::Background(), Threads, config, std::nullopt));
  }

  // The amqp_messages_total sample of the address, message type and outcome, or 0.
  double SentCount(std::string_view address, std::string_view messageType,
                   std::string_view outcome) const {
    const std::string text = Registry.Expose();
    const std::string prefix = fmt::format(
        "amqp_messages_total{{topic=\"{}\",message_type=\"{}\",result=\"{}\",direction=\"{}\"}} ",
        address, messageType, outcome, kDirectionTX);
    const size_t at = text.find(prefix);
    return at == std::string::npos ? 0 : std::stod(text.substr(at + prefix.size()));
  }

  prometheus::Registry Registry;
  chainmonitoring::Store Store;
  chainmonitoring::Spooler Spooler{Store};
  WaitGroup Threads;  // stays empty: the facade starts no task without build information
  Metrics Facade{Registry, Spooler};
};

}  // namespace plo::metrics::testing
