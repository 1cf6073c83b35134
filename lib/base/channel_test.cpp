/*
 * Tests a bounded Channel: values sent before Close still arrive in order, Close makes Send fail
 * and wakes a blocked Receive with nullopt, a full channel holds its sender until a value is
 * taken, and a stop request ends a waiting Receive.
 */
#include "lib/base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace plo {
namespace {

TEST(Channel, ValuesArriveInOrderAndSurviveClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CloseReleasesABlockedReceiver) {
  Channel<bool> ch(1);
  // got starts non-empty, so the final check sees what Receive returned rather than the initial
  // value.
  std::optional<bool> got = true;
  std::jthread receiver([&] { got = ch.Receive(); });
  ch.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, FullChannelBlocksTheSenderUntilAValueIsTaken) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(Channel, StopRequestEndsAWaitingReceive) {
  Channel<int> ch(1);
  std::stop_source stop;
  std::optional<int> got = 0;
  std::jthread receiver([&] { got = ch.Receive(stop.get_token()); });
  stop.request_stop();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace plo
