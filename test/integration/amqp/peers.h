// Peers for the connection's integration tests, each running on its own thread: a Proton receiver
// that collects what a broker delivers, a small Proton listening peer that plays the broker with a
// behaviour chosen per message and per link, and a raw TCP listener that never says a word.
#pragma once

#include <proton/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/ssl.hpp>
#include <string>
#include <thread>
#include <vector>

namespace plo::amqp::testpeers {

using namespace std::chrono_literals;

// Receives from one address of a broker and keeps every message (accepting it).
class Receiver : public proton::messaging_handler {
 public:
  Receiver(std::string url, std::string address, proton::connection_options options);
  ~Receiver() override;

  // True once the broker attached the link (so that later sends reach it); false on failure or
  // after the timeout.
  bool WaitReady(std::chrono::milliseconds timeout = 10s);
  // At least n messages, or what arrived before the timeout.
  std::vector<proton::message> WaitFor(size_t n, std::chrono::milliseconds timeout = 10s);
  std::string Failure() const;

 private:
  void on_container_start(proton::container& c) override;
  void on_connection_open(proton::connection& c) override;
  void on_receiver_open(proton::receiver& r) override;
  void on_message(proton::delivery& d, proton::message& m) override;
  void on_transport_error(proton::transport& t) override;
  void on_connection_error(proton::connection& c) override;
  void on_session_error(proton::session& s) override;
  void on_receiver_error(proton::receiver& r) override;
  void on_error(const proton::error_condition& e) override;
  void Failed(const std::string& what);

  const std::string url_, address_;
  const proton::connection_options options_;
  mutable std::mutex mutex_;  // guards the three members below
  std::condition_variable changed_;
  bool ready_ = false;
  std::string failure_;
  std::vector<proton::message> messages_;
  proton::container container_;
  std::jthread thread_;
};

// A link a client attached to the Peer, as the peer saw it.
struct AttachedLink {
  std::string Name;
  std::string Address;
  std::vector<std::string> Capabilities;
  int TargetDurability = 0;
  // The attach frame as it arrived, in Proton's trace form: it shows what the C++ binding does
  // not, such as the source terminus of the client's sender.
  std::string AttachFrame;
};

// A message as the Peer received it, with the address of the link it came on.
struct Received {
  std::string Address;
  proton::message Message;
};

// Listens on 127.0.0.1 (a free port) and answers like a broker, by the message's subject:
// "hold" is never settled, "reject" is rejected, "drop" makes the peer close the whole connection
// with an error; anything else is accepted. A link to an address that begins with "refuse" is
// detached at once with an error. With server TLS options it speaks TLS only.
class Peer : public proton::messaging_handler, public proton::listen_handler {
 public:
  explicit Peer(std::optional<proton::ssl_server_options> tls = std::nullopt);
  ~Peer() override;

  int Port() const { return port_; }
  std::string Url() const;
  std::vector<AttachedLink> Links() const;
  std::vector<std::string> ContainerIds() const;  // of every connection, in order
  std::vector<Received> Messages() const;         // every message received, settled or not
  size_t Connections() const;
  // Blocks until n connections were opened or the timeout passed; returns the count.
  size_t WaitForConnections(size_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  // listen_handler
  void on_open(proton::listener& l) override;
  proton::connection_options on_accept(proton::listener& l) override;
  void on_error(proton::listener& l, const std::string& what) override;
  // messaging_handler
  void on_connection_open(proton::connection& c) override;
  void on_receiver_open(proton::receiver& r) override;
  void on_message(proton::delivery& d, proton::message& m) override;
  void on_transport_open(proton::transport& t) override;
  void on_transport_error(proton::transport& t) override;
  void on_connection_error(proton::connection& c) override;
  void on_session_error(proton::session& s) override;
  void on_receiver_error(proton::receiver& r) override;
  void on_error(const proton::error_condition& e) override;
  // Proton's frame log of every accepted transport comes here (on the container thread).
  static void FrameSink(intptr_t context, pn_log_subsystem_t, pn_log_level_t, const char* message);

  const std::optional<proton::ssl_server_options> tls_;
  mutable std::mutex mutex_;  // guards everything below up to container_
  mutable std::condition_variable changed_;
  int port_ = 0;
  std::vector<AttachedLink> links_;
  std::vector<std::string> attachFrames_;
  std::vector<std::string> containerIds_;
  std::vector<Received> messages_;
  proton::container container_;
  proton::listener listener_;  // container thread only
  std::jthread thread_;
};

// Listens on 127.0.0.1 (a free port), accepts every TCP connection and never sends a byte, like a
// peer that does not speak AMQP or a broker that hangs after accept. What arrives is read and
// dropped; a connection is closed here once the client closes its end.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  std::string Url() const;
  size_t Accepted() const;  // connections accepted so far
  size_t Open() const;      // accepted connections the client has not closed yet

 private:
  void Serve(std::stop_token stop);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> open_{0};
  std::jthread thread_;
};

// The descriptors this process holds open.
size_t OpenDescriptors();

}  // namespace plo::amqp::testpeers
