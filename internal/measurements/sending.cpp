/*
 * Builds a measurements message body from an enumeration identifier, creation time and value list.
 * It also runs one enumeration file's send as a periodic runner task by delegating to
 * Service::SendMeasurements, whose error the task returns.
 */
#include "internal/measurements/sending.h"

#include <memory>
#include <utility>

#include "internal/measurements/service.h"
#include "lib/enumeration/builders.h"

namespace plo::measurements {

amqp::Map EnumerationBody(std::string identifier, std::chrono::system_clock::time_point created,
                          amqp::List payload) {
  return enumeration::NewEnumerationBuilder()
      .WithEnumeration(std::move(identifier))
      .WithCreatedTimestamp(created)
      .WithMeasurements(std::move(payload))
      .Build();
}

Error SendMeasurementsTask::Run(const Context& ctx) {
  return service_.SendMeasurements(ctx, enumerationIdentifier_);
}

std::shared_ptr<SendMeasurementsTask> NewSendMeasurementsTask(Service& service,
                                                              std::string enumerationIdentifier) {
  return std::make_shared<SendMeasurementsTask>(service, std::move(enumerationIdentifier));
}

}  // namespace plo::measurements
