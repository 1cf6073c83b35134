// The rolling-stock-information task: every interval it assembles one RollingStockInformation
// message from the measurement store and publishes it on the on-board topic. A missing, flagged
// or unreadable measurement never fails a run: it shows as an error in the metadata of its part.
#pragma once

#include <chrono>
#include <memory>
#include <proton/message.hpp>
#include <string_view>

#include "internal/config.h"
#include "internal/measurements/store.h"
#include "internal/rollingstock_information/locations.h"
#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/metrics/metrics.h"
#include "lib/runner/runner.h"
#include "v1/rollingstock_information.pb.h"

namespace plo::rollingstock_information {

namespace rsi = ::xel_plo_dorn_interface;

inline constexpr std::string_view kAddress =
    "pubsub/kova/onrsu/dorntcms/rollingstockinformation.v1";
inline constexpr std::string_view kSenderName = "plo-dorn-rollingstock-information";
inline constexpr std::string_view kTaskName = "rollingstock_information_send";

// The error codes of a part's metadata.
inline constexpr uint32_t kCodeNotInStore = 1;    // the store has no value for the name
inline constexpr uint32_t kCodeStatusFalse = 2;   // the stored value's status is false
inline constexpr uint32_t kCodeInvalidValue = 3;  // the stored text is not of the field's type

namespace detail {
struct TaskInternals;  // task_internal.h
}  // namespace detail

// Reads the store, sends through the connection and records in metrics; all three must outlive
// the task. Runs on the
// periodic runner's thread only and keeps no state between runs.
class Task : public runner::Task {
 public:
  Task(amqp::Connection& amqpConn, metrics::Metrics& metrics, const measurements::Store& store,
       std::chrono::milliseconds ttl, config::RollingStockMeasurements rollingStockConfig);

  // Empty store: nothing is sent, nothing recorded. Otherwise one message is assembled, built and
  // sent, recording "sent_ok" or "sent_nok"; a failure to build or send is the run's error.
  Error Run(const Context& ctx) override;
  void Stop() override {}

 private:
  friend struct detail::TaskInternals;

  // The message as the store holds it now.
  rsi::RollingStockInformation RetrieveData() const;
  // The AMQP message carrying info to the on-board topic, created now.
  Result<proton::message> PrepareAmqpMessage(const rsi::RollingStockInformation& info) const;
  // Sends message on the task's sender link.
  Error SendAmqpMessage(const Context& ctx, proton::message message) const;

  // The parts built from configured lists of names; a name that does not match its location
  // expression is logged and skipped.
  void GetInsideTemperatures(
      google::protobuf::Map<uint32_t, rsi::InsideTemperature>& temperatures) const;
  void GetOutsideTemperatures(
      google::protobuf::Map<uint32_t, rsi::OutsideTemperature>& temperatures) const;
  void GetSpeedMeasurements(google::protobuf::RepeatedPtrField<rsi::Speed>& speeds) const;

  amqp::Connection& amqpConn_;
  metrics::Metrics& metrics_;
  const measurements::Store& store_;
  const std::chrono::milliseconds ttl_;
  const config::RollingStockMeasurements rollingStockConfig_;
  const LocationPatterns patterns_;
};

// The task for the rollingstock_information section; the location expressions are compiled here.
std::shared_ptr<Task> NewTask(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                              const measurements::Store& store, std::chrono::nanoseconds ttl,
                              config::RollingStockMeasurements rollingStockConfig);

}  // namespace plo::rollingstock_information
