// The VQ host's name lookup, bounded by the request that needs it: the lookup runs on a thread of
// its own and the request waits for it only until its deadline, so a slow or dead resolver costs
// a request its timeout and no more.
//
// Why a thread: getaddrinfo cannot be interrupted. getaddrinfo_a can be abandoned too, but its
// request must outlive it on glibc's threads and its lookup cannot be replaced in a test; c-ares
// would bring a second resolver configuration and an event loop for a name that is looked up
// once per new connection. The thread runs only while a new connection is opened, and at most
// one runs: a request that gives up leaves the lookup running, and the next request waits for
// that same lookup and takes its answer instead of starting another.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace plo::vqclient {

// Not thread-safe: one Resolve at a time.
class NameLookup {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  // A blocking lookup of host, with port in every endpoint; fails with the resolver's text.
  using LookupFunc = std::function<Result<Endpoints>(const std::string& host, uint16_t port)>;

  // The system resolver (getaddrinfo, for addresses of the families configured on the host).
  static Result<Endpoints> SystemLookup(const std::string& host, uint16_t port);

  NameLookup(std::string host, uint16_t port, LookupFunc lookup = SystemLookup);
  // Waits for a lookup still running: the resolver's own timeouts bound it.
  ~NameLookup() = default;
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The addresses of the host, waiting at most until deadline; past it, fails with "i/o timeout"
  // and leaves the lookup running for the next call.
  Result<Endpoints> Resolve(std::chrono::steady_clock::time_point deadline);

 private:
  const std::string host_;
  const uint16_t port_;
  const LookupFunc lookup_;
  Mutex mutex_;
  std::condition_variable_any answered_;
  bool running_ PLO_GUARDED_BY(mutex_) = false;  // a lookup is under way on thread_
  // The last lookup's answer, until Resolve takes it.
  std::optional<Result<Endpoints>> answer_ PLO_GUARDED_BY(mutex_);
  std::jthread thread_;  // the last lookup; declared last: joined before the members above go
};

}  // namespace plo::vqclient
