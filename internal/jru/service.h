// The JRU service: forwards the ETCS juridical-recorder data TCMS pushes to shore, after zeroing
// the configured sensitive bit ranges of every JRU message in it. Data that cannot be cleaned
// completely is not sent at all.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/config.h"
#include "internal/shore/sequence.h"
#include "internal/tcms/sequence.h"
#include "lib/amqp/connection.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/bitwipe/data_wiper.h"
#include "lib/bitwipe/jru_concatenated_data_wiper.h"
#include "lib/metrics/metrics.h"

namespace plo::jru {

// Where each JRU message holds its own length in bytes: the 11 bits after its 8-bit identifier.
inline constexpr bitwipe::Range kLengthLocation{.Start = 8, .Length = 11};

// The concatenated wiper with the length location above around one range per entry of
// jru.sensitive_data: from bit byte_offset * 8 + bit_offset, size_in_bits long.
bitwipe::JRUConcatenatedDataWiper BuildDataWiper(const config::JRUConfig& jru);

// Not copyable or movable: the API handler keeps a reference to it.
class Service {
 public:
  // sensitiveDataWiper, amqpConn and metrics must outlive the service.
  Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
          const bitwipe::DataWiper& sensitiveDataWiper, std::string rollingStockNumber);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sequence check of the TCMS header's number. Never rejects.
  void CheckSequence(uint32_t sequenceNumber) { lastSequenceNumberFromTCMS_.Check(sequenceNumber); }

  // Wipes jruMessages in place and sends them as one AMQP binary (72 hours to live). A wipe
  // failure sends nothing (the data stays partly wiped); it, a build or a send failure is logged
  // at error level and returned. Records one metric either way; the sequence number advances as
  // Sequence says. Safe from any number of threads, each with its own data: sends go one at a
  // time, in order of arrival. The message is built before this returns; done gets the outcome
  // (see Sequence::SendAsync).
  void HandleJru(Executor& executor, std::span<uint8_t> jruMessages, shore::Sequence::Done done);

  const std::string& Address() const { return address_; }

 private:
  // The message of the wiped data, numbered at its turn; logs and returns a build failure.
  Result<shore::Outgoing> BuildMessage(std::span<const uint8_t> jruMessages) const;

  const std::string address_;
  const std::string rollingStockNumber_;
  metrics::Metrics& metrics_;
  shore::Sequence sequenceNumber_;  // carried by the next message
  const bitwipe::DataWiper& sensitiveDataWiper_;
  tcms::SequenceCheck lastSequenceNumberFromTCMS_{tcms::kJruSequenceWarning};
};

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    const bitwipe::DataWiper& sensitiveDataWiper,
                                    std::string rollingStockNumber);

}  // namespace plo::jru
