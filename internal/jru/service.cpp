/*
 * Builds the wiper that zeroes configured bit ranges inside each JRU message, and forwards JRU
 * data to shore. HandleJru first wraps the caller's done so that the outcome is recorded as a
 * metric. It then wipes the buffer in place, has BuildMessage frame a copy of it as one AMQP
 * binary, and hands that to the shore sequence, which sends it asynchronously and reports to done.
 * A wipe or build failure calls done at once and sends nothing.
 */
#include "internal/jru/service.h"

#include <chrono>
#include <limits>
#include <vector>

#include "internal/shore/frame.h"
#include "internal/shore/send.h"
#include "lib/logging/log.h"

namespace plo::jru {

namespace {
constexpr std::string_view kSenderName = "plo-dorn-jru-data";
constexpr std::string_view kMessageType = "jru";
constexpr std::chrono::hours kJRUTTL{72};
}  // namespace

bitwipe::JRUConcatenatedDataWiper BuildDataWiper(const config::JRUConfig& jru) {
  std::vector<bitwipe::Range> ranges;
  ranges.reserve(jru.SensitiveData.size());
  for (const auto& [name, data] : jru.SensitiveData) {
    // A start beyond 2^64 bits saturates instead of wrapping round to the wrong bits: such a
    // range lies beyond any data, so every wipe fails and nothing is sent.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Example: ByteOffset 1 with BitOffset 4 starts at bit 12. ByteOffset 2^61 exceeds (2^64 - 1)
    // / 8, which rounds down to 2^61 - 1, so that start saturates.
    const uint64_t start =
        data.ByteOffset > (kMax - data.BitOffset) / 8 ? kMax : data.ByteOffset * 8 + data.BitOffset;
    ranges.push_back({.Start = start, .Length = data.SizeInBits});
  }
  // Ranges count from the start of each message, not of the whole buffer: the outer wiper reads
  // each message's length at kLengthLocation to find where the next one begins.
  return bitwipe::NewJRUConcatenatedDataWiper(kLengthLocation,
                                              bitwipe::NewJRUDataWiper(std::move(ranges)));
}

Service::Service(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                 const bitwipe::DataWiper& sensitiveDataWiper, std::string rollingStockNumber)
    : address_(shore::GetJRUAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      metrics_(metrics),
      sequenceNumber_(amqpConn, std::string(kMessageType)),
      sensitiveDataWiper_(sensitiveDataWiper) {}

void Service::HandleJru(Executor& executor, std::span<uint8_t> jruMessages,
                        shore::Sequence::Done done) {
  // Wrapped before any early return, so wipe, build and send failures all pass through the
  // recording wrapper.
  done = shore::Recording(metrics_, address_, kMessageType, std::move(done));
  if (Error err = sensitiveDataWiper_.Wipe(jruMessages)) {
    log::WithError(err).Error("failed to clean sensitive data from jru payload");
    return done(std::move(err));
  }
  auto outgoing = BuildMessage(jruMessages);
  if (!outgoing) return done(outgoing.error());
  // The callback captures this, so the service must outlive every pending send.
  sequenceNumber_.SendAsync(
      executor, std::move(*outgoing), [this, done = std::move(done)](Error err) {
        if (err) {
          log::WithError(err).Error("failed to send amqp message for jru data");
        } else {
          log::Debug("successfully sent message on topic {}", address_);
        }
        done(std::move(err));
      });
}

// The bytes are copied into the payload, so the caller's buffer is not needed once this returns.
// Created is the build time, not the send time.
Result<shore::Outgoing> Service::BuildMessage(std::span<const uint8_t> jruMessages) const {
  auto message = shore::NewFramedMessage({.Address = address_,
                                          .Created = std::chrono::system_clock::now(),
                                          .TTL = kJRUTTL,
                                          .RollingStockNumber = rollingStockNumber_})
                     .WithPayload(amqp::Value(amqp::Binary{
                         std::vector<uint8_t>(jruMessages.begin(), jruMessages.end())}))
                     .Build();
  if (!message) {
    log::WithError(message.error()).Error("failed to build amqp message for jru data");
    return Fail(message.error());
  }
  return shore::Outgoing{
      .SenderName = kSenderName, .Address = address_, .Message = std::move(*message)};
}

std::unique_ptr<Service> NewService(amqp::Connection& amqpConn, metrics::Metrics& metrics,
                                    const bitwipe::DataWiper& sensitiveDataWiper,
                                    std::string rollingStockNumber) {
  return std::make_unique<Service>(amqpConn, metrics, sensitiveDataWiper,
                                   std::move(rollingStockNumber));
}

}  // namespace plo::jru
