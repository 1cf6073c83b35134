// Test support: the process-wide metrics facade configured once per test binary, with the
// Prometheus back-end on (its endpoint never served), so tests can read what was recorded from
// the default registry.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "lib/base/context.h"
#include "lib/base/waitgroup.h"
#include "lib/metrics/metrics.h"

namespace plo::metrics::testing {

inline void ConfigureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cancelled: the facade starts no task without build information.
    static const Context ctx = Context::Background();
    static WaitGroup wg;
    Config config;
    config.Prometheus = PrometheusConfig{.Port = 1, .Enabled = true};
    ASSERT_FALSE(Configure(ctx, wg, config, std::nullopt));
  });
}

}  // namespace plo::metrics::testing
