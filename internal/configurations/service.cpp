/*
 * Sends configuration data over AMQP in the layout of measurement messages. kConfigurations
 * supplies the sender name, the message type, a 72-hour TTL, the body builder and the log and
 * error texts. Service owns one sender built for the rolling-stock number's measurements address,
 * and HandleConfigurations passes each batch to that sender.
 */
#include "internal/configurations/service.h"

#include "internal/measurements/sending.h"
#include "internal/measurements/service.h"

namespace plo::configurations {

namespace {

// Laid out as a measurement message.
constexpr shore::EnumeratedKind kConfigurations{
    .SenderName = measurements::kMeasurementsSenderName,
    .MessageType = "configurations",
    .TTL = std::chrono::hours(72),
    .Body = measurements::EnumerationBody,
    .SendPartial = false,
    .PartialWarning = "",
    .ConversionFailure = "failed to convert configurations to AMQP payload: {}",
    .SendFailure = "Failed to send configurations for enumeration file '{}' via amqp",
    .Sent = "sent {} configurations for enumeration {}",
    .EmptyInput = "empty configuration message ignored for amqp",
};

}  // namespace

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 const std::vector<enumeration::EnumerationV1>& files,
                 std::string rollingStockNumber)
    : sender_(kConfigurations, amqpConn, metrics, files,
              measurements::GetMeasurementsAddress(rollingStockNumber), rollingStockNumber) {}

// The sender receives done together with the data, so it is the sender that reports completion.
void Service::HandleConfigurations(Executor& executor, const ConfigurationData& configurationData,
                                   shore::Sequence::Done done) {
  sender_.SendValues(executor, configurationData, std::move(done));
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    const std::vector<enumeration::EnumerationV1>& files,
                                    std::string rollingStockNumber) {
  return std::make_unique<Service>(amqpConn, metrics, files, std::move(rollingStockNumber));
}

}  // namespace plo::configurations
