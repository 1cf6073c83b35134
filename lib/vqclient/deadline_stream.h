// The VQ client's TCP connection, on which every wait ends at the current request's deadline, for
// Beast's synchronous reads and writes. A request to a peer that answers in time costs one send
// and one receive, as on a plain blocking socket.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>

namespace plo::vqclient {

// A receive blocks in the kernel, for at most one slice of the request timeout (the socket's
// receive timeout), while the deadline is so far that a slice cannot overrun it; closer to the
// deadline the stream waits with ppoll, which ends at the deadline itself. A send never blocks:
// when the socket's buffer is full the stream waits for room with ppoll. Not thread-safe.
class DeadlineStream {
 public:
  using Clock = std::chrono::steady_clock;

  // timeout: the time limit of one request, which the slices are cut from.
  explicit DeadlineStream(std::chrono::nanoseconds timeout);
  ~DeadlineStream() { Close(); }
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // Where the waits of the calls that follow end.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // A new connection to endpoint in place of any other; past the deadline it fails with
  // operation_aborted, as a cancelled operation does.
  boost::beast::error_code Connect(const boost::asio::ip::tcp::endpoint& endpoint);
  // Shuts the connection down and closes it, if there is one.
  void Close();

  // Beast's SyncReadStream and SyncWriteStream. The overloads without an error code are only
  // declared, for the concepts' checks: Beast's reads and writes that take an error code, the
  // only ones used, call the others.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers);
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    IOVecs vecs = ToIOVecs(buffers);
    return Receive(vecs, ec);
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers);
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    IOVecs vecs = ToIOVecs(buffers);
    return Send(vecs, ec);
  }

 private:
  // Buffers handed to one recvmsg or sendmsg: the first kMaxBuffers of a sequence (a partial
  // read or write is what read_some and write_some may do).
  static constexpr size_t kMaxBuffers = 16;
  struct IOVecs {
    std::array<iovec, kMaxBuffers> Vecs;
    size_t Count = 0;
    size_t Bytes = 0;

    msghdr Header() {
      msghdr header{};
      header.msg_iov = Vecs.data();
      header.msg_iovlen = Count;
      return header;
    }
  };
  template <typename Buffers>
  static IOVecs ToIOVecs(const Buffers& buffers) {
    IOVecs out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.Count < kMaxBuffers; ++it) {
      const auto& buffer = *it;
      out.Vecs[out.Count++] = {
          .iov_base = const_cast<void*>(static_cast<const void*>(buffer.data())),
          .iov_len = buffer.size()};
      out.Bytes += buffer.size();
    }
    return out;
  }

  size_t Receive(IOVecs& vecs, boost::beast::error_code& ec);
  size_t Send(IOVecs& vecs, boost::beast::error_code& ec);
  // Waits until the socket is ready for events, or has failed (the next call on it tells how);
  // past the deadline it returns false with operation_aborted.
  bool Wait(short events, boost::beast::error_code& ec);

  const Clock::duration slice_;  // the socket's receive timeout
  // A receive may block while at least this much time is left: a slice, which the kernel's timer
  // may overrun (see deadline_stream.cpp), fits into it.
  const Clock::duration blockingLeft_;
  int fd_ = -1;
  Clock::time_point deadline_;
};

}  // namespace plo::vqclient
