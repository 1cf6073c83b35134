// The configurations service: forwards the train's ETCS configuration to shore the moment TCMS
// pushes it, one message per configurations enumeration file, on the measurements address and
// sender link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/shore/enumerated.h"
#include "internal/tcms/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/amqp/value.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/enumeration/enumeration.h"
#include "lib/metrics/metrics.h"

namespace plo::configurations {

// Item name to value (a text or an unsigned 32-bit number).
using ConfigurationData = std::map<std::string, amqp::Value, std::less<>>;

// Not copyable or movable: the API handler keeps a reference to it.
class Service {
 public:
  Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
          const std::vector<enumeration::EnumerationV1>& files, std::string rollingStockNumber);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sequence check of the TCMS header's number. Never rejects.
  void CheckSequence(uint32_t sequenceNumber) { lastSequenceNumberFromTCMS_.Check(sequenceNumber); }

  // Sends one message per configurations file (72 hours to live). Empty data sends nothing and
  // succeeds. A file with any item that fails to convert is not sent. Returns the failed files'
  // errors joined (see EnumeratedSender::Send), to done.
  void HandleConfigurations(Executor& executor, const ConfigurationData& configurationData,
                            shore::Sequence::Done done);

  const std::string& Address() const { return sender_.Address(); }

 private:
  shore::EnumeratedSender sender_;
  tcms::SequenceCheck lastSequenceNumberFromTCMS_{tcms::kConfigurationsSequenceWarning};
};

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    const std::vector<enumeration::EnumerationV1>& files,
                                    std::string rollingStockNumber);

}  // namespace plo::configurations
