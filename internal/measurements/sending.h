// The periodic task of the measurement service's sending half: one per measurement enumeration
// file, it has the service read the latest stored values, lay them out as the file prescribes and
// send them to the train's shore address, unless the stored data is stale.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/amqp/value.h"
#include "lib/base/context.h"
#include "lib/runner/runner.h"

namespace plo::measurements {

class Service;

// The shared sender link of the measurement and configuration messages.
inline constexpr std::string_view kMeasurementsSenderName = "xel-plo-dorn-measurements";

// The body of a measurement or configuration message: {"enumeration", "created",
// "measurements"}, which the message's list holds.
amqp::Map EnumerationBody(std::string identifier, std::chrono::system_clock::time_point created,
                          amqp::List payload);

// The body of the periodic task of one enumeration file.
class SendMeasurementsTask : public runner::Task {
 public:
  SendMeasurementsTask(Service& service, std::string enumerationIdentifier)
      : service_(service), enumerationIdentifier_(std::move(enumerationIdentifier)) {}

  Error Run(const Context& ctx) override;
  void Stop() override {}

 private:
  Service& service_;
  const std::string enumerationIdentifier_;
};

// service must outlive the task.
std::shared_ptr<SendMeasurementsTask> NewSendMeasurementsTask(Service& service,
                                                              std::string enumerationIdentifier);

}  // namespace plo::measurements
