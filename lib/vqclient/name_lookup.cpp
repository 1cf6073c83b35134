#include "lib/vqclient/name_lookup.h"

#include <boost/asio/io_context.hpp>

namespace plo::vqclient {

Result<NameLookup::Endpoints> NameLookup::SystemLookup(const std::string& host, uint16_t port) {
  boost::asio::io_context io;  // a synchronous resolve runs getaddrinfo on the calling thread
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Fail(Error::New(ec.message()));
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

NameLookup::NameLookup(std::string host, uint16_t port, LookupFunc lookup)
    : host_(std::move(host)), port_(port), lookup_(std::move(lookup)) {}

Result<NameLookup::Endpoints> NameLookup::Resolve(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  if (!running_ && !answer_) {
    running_ = true;
    // The previous lookup has ended (it cleared running_ as its last step): the assignment joins
    // it at once.
    thread_ = std::jthread([this] {
      Result<Endpoints> answer = lookup_(host_, port_);
      MutexLock done(mutex_);
      answer_ = std::move(answer);
      running_ = false;
      answered_.notify_all();
    });
  }
  if (!answered_.wait_until(lock, deadline,
                            [this]() PLO_REQUIRES(mutex_) { return answer_.has_value(); })) {
    return Fail(Error::New("i/o timeout"));
  }
  Result<Endpoints> answer = std::move(*answer_);
  answer_.reset();
  return answer;
}

}  // namespace plo::vqclient
