/*
 * Tests StateCalculatorTask, which is built from a calculator, a measurement store, an envelope
 * queue, a name and an API path. Each Run reads the store, computes states and queues an envelope
 * to that path. The tests check the queued PUT and its log lines, that a calculator error queues
 * nothing, and that a full queue holds Run back until a receive makes room.
 */
#include "internal/vq/task.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::vq {
namespace {

TEST(StateCalculatorTask, QueuesAPutToTheEndpointWithTheStoredValues) {
  measurements::Store store;
  // A released left door ("true") is expected to come out as DoorLeft "Unlocked", and the
  // unreleased right door as DoorRight "Locked".
  store.Add("Door_left_released", "true", true);
  store.Add("Door_right_released", "false", false);
  // Not requested by the calculator, so it must be missing from the logged map of needed
  // measurements.
  store.Add("Unrelated", "x", true);
  vqclient::EnvelopeQueue queue(vqclient::kQueueCapacity);
  StateCalculatorTask task(
      NewDoorLockStateCalculator("Door_left_released", "Door_right_released", "2401"), store, queue,
      "door_lock_state", "/api/v1/states/door-lock-state");
  log::Capture capture(log::Level::Debug);
  ASSERT_OK(task.Run(Context::Background()));

  // Closing first lets the final Receive return empty instead of blocking, which proves only one
  // envelope was queued.
  queue.Close();
  std::optional<vqclient::Envelope> envelope = queue.Receive();
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->Path, "/api/v1/states/door-lock-state");
  EXPECT_EQ(envelope->Method, "PUT");
  EXPECT_FALSE(envelope->Retry);
  auto json = envelope->Marshal();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("name":"DoorLeft","value":"Unlocked")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("name":"DoorRight","value":"Locked")"), std::string::npos) << *json;
  EXPECT_FALSE(queue.Receive().has_value());

  EXPECT_EQ(capture.Count("Running StateCalculatorTask 'door_lock_state'"), 1u);
  EXPECT_EQ(capture.Count("Found needed measurments: map[Door_left_released:{true true} "
                          "Door_right_released:{false false}]"),
            1u);
}

TEST(StateCalculatorTask, ACalculatorFailureQueuesNothing) {
  measurements::Store store;
  vqclient::EnvelopeQueue queue(vqclient::kQueueCapacity);
  // The store is empty, so the calculator finds no value for "t".
  StateCalculatorTask task(NewInsideTemperatureCalculator({"t"}, "2401"), store, queue,
                           "inside_temperature", "/t");
  const Error err = task.Run(Context::Background());
  EXPECT_EQ(err.Message(), "no measurement values present");
  queue.Close();
  EXPECT_FALSE(queue.Receive().has_value());
}

TEST(StateCalculatorTask, AFullQueueBlocksTheTaskUntilThereIsRoom) {
  measurements::Store store;
  store.Add("s", "12", true);
  vqclient::EnvelopeQueue queue(1);
  StateCalculatorTask task(NewSpeedOverGroundCalculator({"s"}, "2401"), store, queue,
                           "speed_over_ground", "/s");
  ASSERT_OK(task.Run(Context::Background()));
  // The queue holds one envelope: the second pass can only deliver its own once the first is
  // taken, and it returns only after delivering it.
  std::jthread second([&] { EXPECT_OK(task.Run(Context::Background())); });
  // Taking the first envelope frees the single slot for the second pass.
  EXPECT_TRUE(queue.Receive().has_value());
  second.join();
  queue.Close();  // a lost second envelope ends the receive below instead of blocking it
  EXPECT_TRUE(queue.Receive().has_value());
}

}  // namespace
}  // namespace plo::vq
