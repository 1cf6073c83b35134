// The state-calculation task: each pass reads the measurements its calculator needs from the
// store, lets the calculator build the state's message and queues it for the VQ client as a PUT
// to the state's endpoint, waiting for room when the queue is full.
#pragma once

#include <memory>
#include <string>

#include "internal/measurements/store.h"
#include "internal/vq/calculators.h"
#include "lib/runner/runner.h"
#include "lib/vqclient/envelope.h"

namespace plo::vq {

class StateCalculatorTask final : public runner::Task {
 public:
  StateCalculatorTask(std::unique_ptr<StateCalculator> calculator, const measurements::Store& store,
                      vqclient::EnvelopeQueue& vqQueue, std::string name, std::string endpoint);

  // A calculator failure is returned (and nothing queued); otherwise one envelope is queued.
  Error Run(const Context& ctx) override;
  void Stop() override {}

 private:
  const std::unique_ptr<StateCalculator> calculator_;
  const measurements::Store& store_;
  vqclient::EnvelopeQueue& vqQueue_;
  const std::string name_;
  const std::string endpoint_;
};

}  // namespace plo::vq
