/*
 * Tests FakeConnection through its states in turn: a recorded send, a send refused by an injected
 * failure, one refused by the operational state, and one refused after Close.
 */
#include "lib/amqp/testing/fake_connection.h"

#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"

namespace plo::amqp::testing {
namespace {

TEST(FakeConnectionTest, RecordsSendsAndFailsWhenTold) {
  FakeConnection fake;
  SenderOptions options{
      "link", TerminusDurability::UnsettledState, TerminusDurability::UnsettledState, {}};
  // The options are stored as given, so the link name can be read back from the record.
  EXPECT_OK(fake.SendWithOpts(Context::Background(), "n", "a", proton::message("x"), options));
  ASSERT_EQ(fake.SentMessages().size(), 1u);
  EXPECT_EQ(fake.SentMessages()[0].Name, "n");
  EXPECT_EQ(fake.SentMessages()[0].Address, "a");
  EXPECT_EQ(proton::get<std::string>(fake.SentMessages()[0].Message.body()), "x");
  EXPECT_EQ(fake.SentMessages()[0].Options->Name, "link");

  Error failure = SendFailure(ErrAMQPError);
  fake.FailSendsWith(failure);
  Error got =
      fake.SendWithOpts(Context::Background(), "n", "a", proton::message("y"), std::nullopt);
  EXPECT_THAT(got, IsError(ErrSend));
  EXPECT_THAT(got, IsError(ErrAMQPError));
  // SendFailure builds the text as ErrSend's message, then "send", then the cause's message.
  EXPECT_EQ(got.Message(), "failed to send amqp message on address: send amqp error detected");

  // An empty Error clears the injected failure, so the next refusal comes from the operational
  // state alone.
  fake.FailSendsWith(Error());
  fake.SetOperational(ErrNoConnection);
  EXPECT_EQ(fake.IsOperational(), ErrNoConnection);
  EXPECT_EQ(fake.SendWithOpts(Context::Background(), "n", "a", proton::message("z"), std::nullopt),
            ErrNoConnection);

  EXPECT_OK(fake.Close());
  EXPECT_EQ(fake.IsOperational(), ErrDestroyed);
  EXPECT_EQ(fake.SendWithOpts(Context::Background(), "n", "a", proton::message("z"), std::nullopt),
            ErrDestroyed);
  EXPECT_EQ(fake.SentMessages().size(), 1u);
  // Four sends were tried but only the first was recorded, because Attempts counts refused ones
  // too.
  EXPECT_EQ(fake.Attempts(), 4u);
}

}  // namespace
}  // namespace plo::amqp::testing
