// Small helpers shared by the connection's integration tests.
#pragma once

#include <chrono>
#include <functional>
#include <proton/message.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/logging/testing/capture.h"

namespace plo::amqp::testpeers {

// Polls pred every 20 ms until it holds or the timeout passes; returns its last value. Used to
// wait for a state that other threads reach (never to assert on timing).
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A plain message with a text body and a subject (the subject steers the test Peer).
inline proton::message Text(std::string body, std::string subject = "ok") {
  proton::message m(body);
  m.subject(subject);
  return m;
}

inline std::string BodyText(const proton::message& m) { return proton::get<std::string>(m.body()); }

// The messages of captured entries in order, keeping only those that begin with prefix.
inline std::vector<std::string> MessagesStartingWith(const log::Capture& capture,
                                                     std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : capture.Entries()) {
    if (e.Message.starts_with(prefix)) out.push_back(e.Message);
  }
  return out;
}

}  // namespace plo::amqp::testpeers
