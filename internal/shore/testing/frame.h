// Test support: the frame every shore message carries (internal/shore/frame.h), checked on a
// message a sender gave the fake connection or a receiver took from a broker, so that a test
// names only what its kind of message sets: address, time to live, durability, message type.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/amqp/sender_options.h"
#include "lib/amqp/testing/fake_connection.h"

namespace plo::shore::testing {

// What one kind of shore message puts in the frame.
struct ExpectedFrame {
  std::string_view Address;
  std::chrono::milliseconds TTL{0};
  bool Durable = false;
  // "plo-message-type"; none: the property is absent.
  std::optional<std::string_view> MessageType = std::nullopt;
  uint16_t Designation = 0;
  std::optional<int64_t> Sequence = std::nullopt;  // none: any number from 1 on
};

// Expects the frame: to and subject the address, a creation time, priority 4, no content type,
// the time to live and durability of the kind, the application properties "x-generated-by"
// (the string "plo_dorn"), "sequence" (an AMQP long), "designation" (an AMQP ushort) and
// "plo-message-type" as expected, and a body that is a list of one element. A failure names the
// caller's line.
inline void ExpectShoreFrame(const proton::message& m, const ExpectedFrame& want,
                             std::source_location where = std::source_location::current()) {
  const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                     "shore frame on " + std::string(want.Address));
  EXPECT_EQ(m.to(), want.Address);
  EXPECT_EQ(m.subject(), want.Address);
  EXPECT_GT(m.creation_time().milliseconds(), 0);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_TRUE(m.content_type().empty()) << m.content_type();
  EXPECT_EQ(m.ttl(), proton::duration(want.TTL.count()));
  EXPECT_EQ(m.durable(), want.Durable);

  const auto& properties = m.properties();
  EXPECT_EQ(properties.get("x-generated-by"), proton::value(std::string("plo_dorn")));
  const proton::value sequence = properties.get("sequence");
  ASSERT_EQ(sequence.type(), proton::LONG);
  if (want.Sequence) {
    EXPECT_EQ(proton::get<int64_t>(sequence), *want.Sequence);
  } else {
    EXPECT_GE(proton::get<int64_t>(sequence), 1);
  }
  EXPECT_EQ(properties.get("designation"), proton::value(want.Designation));
  if (want.MessageType) {
    EXPECT_EQ(properties.get("plo-message-type"), proton::value(std::string(*want.MessageType)));
  } else {
    EXPECT_FALSE(properties.exists("plo-message-type"));
  }

  ASSERT_EQ(m.body().type(), proton::LIST);
  EXPECT_EQ(proton::get<std::vector<proton::value>>(m.body()).size(), 1u);
}

// Expects a send on the shore sender link named link (as its name, with source and target
// terminus durability unsettled-state) to the frame's address, and the frame of its message.
inline void ExpectShoreSend(const amqp::testing::FakeConnection::Sent& sent, std::string_view link,
                            const ExpectedFrame& want,
                            std::source_location where = std::source_location::current()) {
  const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                     "shore send on " + std::string(link));
  EXPECT_EQ(sent.Name, link);
  EXPECT_EQ(sent.Address, want.Address);
  ASSERT_TRUE(sent.Options.has_value());
  EXPECT_EQ(sent.Options->Name, link);
  EXPECT_EQ(sent.Options->Durability, amqp::TerminusDurability::UnsettledState);
  EXPECT_EQ(sent.Options->TargetDurability, amqp::TerminusDurability::UnsettledState);
  ExpectShoreFrame(sent.Message, want, where);
}

}  // namespace plo::shore::testing
