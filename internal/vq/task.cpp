/*
 * Runs one pass of the state-calculation task: it gathers the calculator's measurements from the
 * store, stamps them with the store's last snapshot time, builds the record and queues it as a PUT
 * envelope. Store and queue are held by reference, so both must outlive the task.
 */
#include "internal/vq/task.h"

#include "lib/logging/log.h"
#include "lib/vqclient/json.h"

namespace plo::vq {
namespace {

constexpr std::string_view kMethod = "PUT";

}  // namespace

StateCalculatorTask::StateCalculatorTask(std::unique_ptr<StateCalculator> calculator,
                                         const measurements::Store& store,
                                         vqclient::EnvelopeQueue& vqQueue, std::string name,
                                         std::string endpoint)
    : calculator_(std::move(calculator)),
      store_(store),
      vqQueue_(vqQueue),
      name_(std::move(name)),
      endpoint_(std::move(endpoint)) {}

Error StateCalculatorTask::Run(const Context&) {
  log::Debug("Running StateCalculatorTask '{}'", name_);
  MeasurementMap measurements;
  for (const std::string& name : calculator_->GetMeasurementsNeeded()) {
    Result<measurements::Measurement> measurement = store_.GetMeasurement(name);
    // A name the store cannot supply is left out of the map, not treated as an error here; the
    // calculator decides whether its absence fails the pass.
    if (measurement) measurements.insert_or_assign(name, std::move(*measurement));
  }
  // Formatting the map is skipped unless debug logging is on.
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("Found needed measurments: {}", FormatMeasurements(measurements));
  }

  const measurements::Store::ZonedTime last = store_.GetLastMeasurementZonedTime();
  // With a known offset, the instant is floored to microseconds and kept with that offset;
  // otherwise PseudoIso8601Time::Local supplies the time.
  const vqclient::PseudoIso8601Time time =
      last.Offset
          ? vqclient::PseudoIso8601Time{.Time = std::chrono::floor<std::chrono::microseconds>(
                                            last.Time),
                                        .Offset = *last.Offset}
          : vqclient::PseudoIso8601Time::Local(last.Time);
  Result<MessagePtr> message = calculator_->CalculateState(measurements, time);
  // A failed calculation returns before anything is queued; the envelope below is sent once, with
  // Retry false.
  if (!message) return message.error();
  if (log::Enabled(log::Level::Debug)) {
    vqclient::JSONWriter w;
    (*message)->WriteJSON(w);
    log::Debug("Created message to send: {}", w.Take());
  }

  // Blocks while the queue is full; the channel's lock is not held while waiting.
  vqQueue_.Send(vqclient::Envelope{.Path = endpoint_,
                                   .Method = std::string(kMethod),
                                   .Message = std::move(*message),
                                   .Retry = false});
  return {};
}

}  // namespace plo::vq
