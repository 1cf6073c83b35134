// Test support: the VQ stand-in (scripts/vq-standin) as a child process on a loopback port, told
// how to answer and asked what it received through its control path.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserver/testing/client.h"

namespace plo::vqtest {

extern "C" char** environ;

class StandIn {
 public:
  // Starts the stand-in and waits until it answers.
  StandIn(std::string script, uint16_t port) : port_(port) {
    std::string portText = std::to_string(port);
    std::string portOption = "--port";
    std::string quiet = "--quiet";
    std::vector<char*> argv{script.data(), portOption.data(), portText.data(), quiet.data(),
                            nullptr};
    if (posix_spawn(&pid_, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (httpserver::testing::Do(port_, "GET", "/_standin/requests").has_value()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandIn() { Stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool Ready() const { return ready_; }
  void Stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  // {"status": 503}, {"mode": "hang"}, {"delay": 0.5}, ...
  bool Behave(const std::string& json) {
    auto r = httpserver::testing::Do(port_, "PUT", "/_standin/behaviour", json);
    return r.has_value() && r->Status == 200;
  }
  // The requests received so far, as the stand-in's JSON list.
  std::string RequestsJSON() {
    auto r = httpserver::testing::Do(port_, "GET", "/_standin/requests");
    return r.has_value() ? r->Body : "";
  }
  // The value of every occurrence of "key": "<value>" in the received requests.
  std::vector<std::string> Values(const std::string& key) {
    const std::string json = RequestsJSON();
    const std::regex field("\"" + key + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
    std::vector<std::string> values;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), field);
         it != std::sregex_iterator(); ++it) {
      values.push_back((*it)[1]);
    }
    return values;
  }
  size_t Count() { return Values("method").size(); }
  // Waits until at least n requests have arrived; false when they do not within the time.
  bool WaitForCount(size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool Clear() {
    return httpserver::testing::Do(port_, "DELETE", "/_standin/requests").has_value();
  }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace plo::vqtest
