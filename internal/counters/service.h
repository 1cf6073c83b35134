// The counters service: forwards the train's performance counters to shore the moment TCMS pushes
// them, one message per counters enumeration file, laid out by the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/shore/enumerated.h"
#include "internal/tcms/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/enumeration/enumeration.h"
#include "lib/metrics/metrics.h"

namespace plo::counters {

// Counter name to value.
using Counters = std::map<std::string, uint32_t, std::less<>>;

// Not copyable or movable: the API handler keeps a reference to it.
class Service {
 public:
  Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
          const std::vector<enumeration::EnumerationV1>& files, std::string rollingStockNumber);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sequence check of the TCMS header's number. Never rejects.
  void CheckSequence(uint32_t sequenceNumber) { lastSequenceNumberFromTCMS_.Check(sequenceNumber); }

  // Sends one message per counters file (3 hours to live). Empty counters send nothing and
  // succeed. A file whose counters partly fail to convert is sent with null in their places; one
  // where all fail, or whose send fails, is not. done gets the failed files' errors joined (see
  // EnumeratedSender::Send).
  void HandleCounters(Executor& executor, const Counters& counters, shore::Sequence::Done done);

  const std::string& Address() const { return sender_.Address(); }

 private:
  shore::EnumeratedSender sender_;
  tcms::SequenceCheck lastSequenceNumberFromTCMS_{tcms::kCountersSequenceWarning};
};

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    const std::vector<enumeration::EnumerationV1>& files,
                                    std::string rollingStockNumber);

}  // namespace plo::counters
