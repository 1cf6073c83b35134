// The periodic task of the measurement service's sending half: one per measurement enumeration
// file, it has the service read the latest stored values, lay them out as the file prescribes and
// send them to the train's shore address, unless the stored data is stale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/shore/sequence.h"
#include "lib/base/context.h"
#include "lib/enumeration/enumeration.h"
#include "lib/runner/runner.h"

namespace plo::measurements {

class Service;

// One per measurement enumeration file.
struct serviceEnumeration {
  serviceEnumeration(enumeration::EnumerationV1 f, amqp::Connection& conn, std::string stream)
      : file(std::move(f)), sequenceNumber(conn, std::move(stream)) {}
  const enumeration::EnumerationV1 file;
  shore::Sequence sequenceNumber;  // carried by the next message
};

// The shared sender link of the measurement and configuration messages.
inline constexpr std::string_view kMeasurementsSenderName = "xel-plo-dorn-measurements";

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
