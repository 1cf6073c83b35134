/*
 * Test peers for the connection tests. Receiver is a Proton client that runs its container on its
 * own thread, opens one receiver and stores each message it gets. Peer is an in-process Proton
 * server on a loopback port the kernel picks; it records container ids, attached links with their
 * raw attach frames, and messages, and settles each message according to its subject.
 * SilentListener accepts TCP connections and reads and discards their bytes without ever writing
 * back, counting accepted and still-open sockets. In both Receiver and Peer, handler callbacks and
 * test-thread queries share one mutex, and a condition variable wakes the waiters.
 */
#include "test/integration/amqp/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <proton/logger.h>
#include <proton/transport.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <proton/connection.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/session.hpp>
#include <proton/source.hpp>
#include <proton/target.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <stdexcept>

namespace plo::amqp::testpeers {
namespace {

// The C object behind a transport, to reach its frame logger (the C++ binding does not).
struct TransportAccess : proton::transport {
  // Taking the address through the derived class gives a member pointer that can be applied to any
  // proton::transport, which reaches the protected pn_object of an object that is not a
  // TransportAccess.
  static pn_transport_t* Get(const proton::transport& t) {
    auto accessor = &TransportAccess::pn_object;
    return (t.*accessor)();
  }
};

// Marks the log lines of attach frames that came in from the client; FrameSink drops every other
// frame line.
constexpr std::string_view kIncomingAttach = "<- @attach";

}  // namespace

Receiver::Receiver(std::string url, std::string address, proton::connection_options options)
    : url_(std::move(url)),
      address_(std::move(address)),
      options_(std::move(options)),
      container_(*this) {
  // An exception from run is stored as the failure, so WaitReady and WaitFor wake at once instead
  // of waiting out their timeout.
  thread_ = std::jthread([this] {
    try {
      container_.run();
    } catch (const std::exception& e) {
      Failed(e.what());
    }
  });
}

// stop makes run return, so the join cannot block on an idle container.
Receiver::~Receiver() {
  container_.stop();
  thread_.join();
}

void Receiver::on_container_start(proton::container& c) { c.connect(url_, options_); }

void Receiver::on_connection_open(proton::connection& c) { c.open_receiver(address_); }

void Receiver::on_receiver_open(proton::receiver&) {
  std::lock_guard lock(mutex_);
  ready_ = true;
  changed_.notify_all();
}

void Receiver::on_message(proton::delivery&, proton::message& m) {
  std::lock_guard lock(mutex_);
  messages_.push_back(m);
  changed_.notify_all();
}

// Keeps only the first failure, because later errors usually follow from it.
void Receiver::Failed(const std::string& what) {
  std::lock_guard lock(mutex_);
  if (failure_.empty()) failure_ = what;
  changed_.notify_all();
}

void Receiver::on_transport_error(proton::transport& t) { Failed(t.error().what()); }
void Receiver::on_connection_error(proton::connection& c) { Failed(c.error().what()); }
void Receiver::on_session_error(proton::session& s) { Failed(s.error().what()); }
void Receiver::on_receiver_error(proton::receiver& r) { Failed(r.error().what()); }
void Receiver::on_error(const proton::error_condition& e) { Failed(e.what()); }

bool Receiver::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return ready_ || !failure_.empty(); });
  // False on timeout, and also when a failure was recorded, even if the link had opened first.
  return ready_ && failure_.empty();
}

std::vector<proton::message> Receiver::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns every message held so far: fewer than n after a timeout or failure, and possibly more
  // than n.
  changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n || !failure_.empty(); });
  return messages_;
}

std::string Receiver::Failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

Peer::Peer(std::optional<proton::ssl_server_options> tls)
    : tls_(std::move(tls)), container_(*this) {
  // Without auto_stop(false) the container would stop once no connection is left, and a
  // reconnecting client would find nothing listening.
  container_.auto_stop(false);
  container_.receiver_options(proton::receiver_options().auto_accept(false));
  // With port 0 the kernel picks the port, and the constructor then waits up to 10s for on_open to
  // publish it; until then Url names port 0.
  listener_ = container_.listen("127.0.0.1:0", *this);
  thread_ = std::jthread([this] { container_.run(); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [this] { return port_ != 0; });
}

Peer::~Peer() {
  container_.stop();
  thread_.join();
}

std::string Peer::Url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }

void Peer::on_open(proton::listener& l) {
  std::lock_guard lock(mutex_);
  port_ = l.port();
  changed_.notify_all();
}

// Each accepted connection uses this Peer as its handler, allows only ANONYMOUS SASL, and uses TLS
// only if options were given.
proton::connection_options Peer::on_accept(proton::listener&) {
  proton::connection_options options(*this);
  options.sasl_allowed_mechs("ANONYMOUS");
  if (tls_) options.ssl_server_options(*tls_);
  return options;
}

void Peer::on_error(proton::listener&, const std::string&) {}

// One id is recorded per opened connection, and Connections counts them, so each reconnection adds
// one.
void Peer::on_connection_open(proton::connection& c) {
  {
    std::lock_guard lock(mutex_);
    containerIds_.push_back(c.container_id());
    changed_.notify_all();
  }
  if (c.uninitialized()) c.open();
}

// The link is recorded before the refuse check, so refused links also appear in Links.
void Peer::on_receiver_open(proton::receiver& r) {
  AttachedLink link;
  link.Name = r.name();
  link.Address = r.target().address();
  for (const auto& capability : r.target().capabilities()) link.Capabilities.push_back(capability);
  link.TargetDurability = r.target().durability_mode();
  {
    std::lock_guard lock(mutex_);
    const std::string quotedName = "name=\"" + link.Name + "\"";
    // The search starts from the newest frame, so a name attached several times matches its latest
    // attach.
    for (auto it = attachFrames_.rbegin(); it != attachFrames_.rend(); ++it) {
      if (it->find(quotedName) != std::string::npos) {
        link.AttachFrame = *it;
        break;
      }
    }
    links_.push_back(link);
  }
  // Addresses starting with "refuse" are detached with amqp:not-found instead of being opened.
  if (link.Address.starts_with("refuse")) {
    r.close(proton::error_condition("amqp:not-found", "no node " + link.Address));
    return;
  }
  if (r.uninitialized()) r.open(proton::receiver_options().auto_accept(false));
}

// The message is recorded before its subject decides the outcome: "hold" leaves it unsettled so
// the sender times out, "reject" rejects it, "drop" closes the whole connection, and any other
// subject is accepted.
void Peer::on_message(proton::delivery& d, proton::message& m) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(Received{d.receiver().target().address(), m});
  }
  const std::string subject = m.subject();
  if (subject == "hold") return;
  if (subject == "reject") {
    d.reject();
  } else if (subject == "drop") {
    d.connection().close(proton::error_condition("amqp:connection:forced", "dropped by peer"));
  } else {
    d.accept();
  }
}

// Turns on frame-level AMQP logging for this transport and routes it to FrameSink, passing this
// Peer as the context.
void Peer::on_transport_open(proton::transport& t) {
  pn_logger_t* logger = pn_transport_logger(TransportAccess::Get(t));
  pn_logger_set_mask(logger, PN_SUBSYSTEM_AMQP, PN_LEVEL_FRAME);
  pn_logger_set_log_sink(logger, &Peer::FrameSink, reinterpret_cast<intptr_t>(this));
}

// Runs on the container thread while tests may call Links, hence the lock.
void Peer::FrameSink(intptr_t context, pn_log_subsystem_t, pn_log_level_t, const char* message) {
  std::string_view text(message);
  if (text.find(kIncomingAttach) == std::string_view::npos) return;
  auto* peer = reinterpret_cast<Peer*>(context);
  std::lock_guard lock(peer->mutex_);
  peer->attachFrames_.emplace_back(text);
}

// Errors are ignored so the peer keeps serving later connections.
void Peer::on_transport_error(proton::transport&) {}
void Peer::on_connection_error(proton::connection&) {}
void Peer::on_session_error(proton::session&) {}
void Peer::on_receiver_error(proton::receiver&) {}
void Peer::on_error(const proton::error_condition&) {}

std::vector<AttachedLink> Peer::Links() const {
  std::lock_guard lock(mutex_);
  return links_;
}

std::vector<std::string> Peer::ContainerIds() const {
  std::lock_guard lock(mutex_);
  return containerIds_;
}

std::vector<Received> Peer::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

size_t Peer::Connections() const {
  std::lock_guard lock(mutex_);
  return containerIds_.size();
}

// Returns the count reached, which may be below n after the timeout.
size_t Peer::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return containerIds_.size() >= n; });
  return containerIds_.size();
}

// After binding to loopback port 0, getsockname reads back the port the kernel chose; a failure at
// any step throws.
SilentListener::SilentListener() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, SOMAXCONN) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

// Serve polls in 20ms slices, so it sees the stop request within one slice; the listening socket
// is closed only after the thread has ended.
SilentListener::~SilentListener() {
  thread_.request_stop();
  thread_.join();
  ::close(listenFd_);
}

std::string SilentListener::Url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }

size_t SilentListener::Accepted() const { return accepted_.load(); }

size_t SilentListener::Open() const { return open_.load(); }

// Entry 0 is the listening socket and every later entry is an accepted connection; a poll that
// times out or fails just checks the stop token again.
void SilentListener::Serve(std::stop_token stop) {
  constexpr int kPollMs = 20;
  std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
  char sink[4096];
  while (!stop.stop_requested()) {
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        accepted_.fetch_add(1);
        open_.fetch_add(1);
      }
    }
    for (size_t i = 1; i < fds.size();) {
      bool closed = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
      // A connection counts as closed on hang-up or error, or when read returns 0 or fails; bytes
      // read are thrown away.
      if (!closed && (fds[i].revents & POLLIN)) closed = ::read(fds[i].fd, sink, sizeof(sink)) <= 0;
      if (closed) {
        ::close(fds[i].fd);
        // The index does not advance after an erase, because the next entry has moved into slot i.
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        open_.fetch_sub(1);
      } else {
        fds[i].revents = 0;
        ++i;
      }
    }
  }
  // Connections still open when stop is requested are closed here.
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
}

// The directory iterator's own descriptor is among the entries, but it is counted the same way on
// every call, so comparisons between calls still hold.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace plo::amqp::testpeers
