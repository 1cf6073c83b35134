#include "internal/measurements/sending.h"

#include <memory>
#include <utility>

#include "internal/measurements/service.h"

namespace plo::measurements {

Error SendMeasurementsTask::Run(const Context& ctx) {
  return service_.SendMeasurements(ctx, enumerationIdentifier_);
}

std::shared_ptr<SendMeasurementsTask> NewSendMeasurementsTask(Service& service,
                                                              std::string enumerationIdentifier) {
  return std::make_shared<SendMeasurementsTask>(service, std::move(enumerationIdentifier));
}

}  // namespace plo::measurements
