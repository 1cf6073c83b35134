#include "lib/vqclient/deadline_stream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <ctime>

namespace plo::vqclient {
namespace {

using std::chrono::microseconds;

// A receive blocks for at most this part of the request timeout.
constexpr int kSlicesPerTimeout = 4;
// The longest tick of the kernel's timers (HZ=100). A socket's receive timeout may end up to a
// tick late, and on the timer wheel's coarser levels up to an eighth of its length later still:
// a slice never lasts longer than twice its length and a tick.
constexpr auto kLongestTick = std::chrono::milliseconds(10);

boost::beast::error_code SystemError(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

DeadlineStream::DeadlineStream(std::chrono::nanoseconds timeout)
    : slice_(
          std::max(std::chrono::ceil<microseconds>(timeout / kSlicesPerTimeout), microseconds(1))),
      blockingLeft_(2 * slice_ + kLongestTick) {}

boost::beast::error_code DeadlineStream::Connect(const boost::asio::ip::tcp::endpoint& endpoint) {
  Close();
  fd_ = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 IPPROTO_TCP);
  if (fd_ < 0) return SystemError(errno);
  boost::beast::error_code ec;
  if (::connect(fd_, endpoint.data(), endpoint.size()) != 0) {
    if (errno != EINPROGRESS) return SystemError(errno);
    if (!Wait(POLLOUT, ec)) return ec;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return SystemError(error);
  }
  // Connected: receives block from now on, each for at most a slice.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(slice_);
  const timeval slice{
      .tv_sec = seconds.count(),
      .tv_usec = std::chrono::duration_cast<microseconds>(slice_ - seconds).count()};
  int nonBlocking = 0;
  if (::ioctl(fd_, FIONBIO, &nonBlocking) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
    return SystemError(errno);
  }
  return ec;
}

void DeadlineStream::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

size_t DeadlineStream::Receive(IOVecs& vecs, boost::beast::error_code& ec) {
  ec = {};
  if (vecs.Bytes == 0) return 0;
  msghdr message = vecs.Header();
  while (true) {
    int flags = 0;
    if (deadline_ - Clock::now() < blockingLeft_) {
      if (!Wait(POLLIN, ec)) return 0;
      flags = MSG_DONTWAIT;
    }
    const ssize_t n = ::recvmsg(fd_, &message, flags);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    // Otherwise a slice ended with nothing received, or a signal came: look at the time again.
    if (errno != EAGAIN && errno != EINTR) {
      ec = SystemError(errno);
      return 0;
    }
  }
}

size_t DeadlineStream::Send(IOVecs& vecs, boost::beast::error_code& ec) {
  ec = {};
  if (vecs.Bytes == 0) return 0;
  msghdr message = vecs.Header();
  while (true) {
    const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN) {
      if (!Wait(POLLOUT, ec)) return 0;
    } else if (errno != EINTR) {
      ec = SystemError(errno);
      return 0;
    }
  }
}

bool DeadlineStream::Wait(short events, boost::beast::error_code& ec) {
  while (true) {
    const Clock::duration left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{.tv_sec = seconds.count(), .tv_nsec = (left - seconds).count()};
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      ec = SystemError(errno);
      return false;
    }
  }
}

}  // namespace plo::vqclient
