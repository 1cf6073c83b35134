#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <proton/connection_options.hpp>
#include <proton/ssl.hpp>
#include <thread>
#include <vector>

#include "lib/amqp/amqp_connection.h"
#include "lib/amqp/client.h"
#include "lib/amqp/endpoint.h"
#include "lib/amqp/tracing/tracing.h"
#include "lib/base/mutex.h"
#include "lib/logging/log.h"

namespace plo::amqp {

const Error ErrSend = Error::New("failed to send amqp message on address");
const Error ErrNoConnection = Error::New("no connection established with AMQP server");
const Error ErrDestroyed = Error::New("amqp connection instance destroyed");
const Error ErrMaxTimeoutsHit = Error::New("max timeouts hit");
const Error ErrAMQPError = Error::New("amqp error detected");
const Error ErrRejected = Error::New("message rejected by peer");
const Error ErrOutcomeUnknown = Error::New("amqp send outcome unknown");

Error OutcomeUnknown(const Error& err) {
  return Error::Wrapping(err.Message(), {err, ErrOutcomeUnknown});
}

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultSendTimeout = 5s;
constexpr auto kDialTimeout = 5s;
constexpr auto kSessionTimeout = 1s;
constexpr auto kLinkTimeout = 5s;
constexpr auto kCloseTimeout = 5s;
constexpr auto kReconnectTimeout = 5s;
// A transport on which nothing arrives for this long is ended (the peer is told half of it as the
// interval of its heartbeats), so a hung broker or a peer that never speaks AMQP frees its socket.
constexpr auto kIdleTimeout = 30s;
constexpr std::string_view kAnonymousCredential = "anonymous";
constexpr std::string_view kPubSubPrefix = "pubsub";
constexpr std::string_view kTopicCapability = "topic";
constexpr std::string_view kTimeoutSuffix = "i/o timeout";
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

// "%w: %w": the sentinel's text, the cause's text, both wrapped.
Error WrapWith(const Error& sentinel, std::string_view step, const Error& cause) {
  return Error::Wrapping(fmt::format("{}: {}{}", sentinel, step, cause), {sentinel, cause});
}

// PLAIN over a transport without TLS is what the broker configuration asks for: allow it.
void UsePlain(proton::connection_options& options, const std::string& user,
              const std::string& password) {
  options.sasl_enabled(true)
      .sasl_allowed_mechs("PLAIN")
      .sasl_allow_insecure_mechs(true)
      .user(user)
      .password(password);
}

void ConfigureSaslConnectionOptions(proton::connection_options& options, const Config& config) {
  if (config.Authentication != kAuthenticationSASL) return;
  if (config.Credential.empty() || config.Credential == kAnonymousCredential) {
    options.sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
  } else {
    UsePlain(options, config.Credential, config.Secret);
  }
}

// Puts credential and secret into the endpoint as its user information.
Error ConfigureAzureConnectionOptions(const Config& config, std::string& endpoint) {
  if (config.Authentication != kAuthenticationAzureSB) return {};
  auto url = ParseEndpointURL(config.Url);
  if (!url) return Errorf(url.error(), "invalid endpoint url {}", url.error());
  url->HasUser = true;
  url->User = config.Credential;
  url->HasPassword = true;
  url->Password = config.Secret;
  endpoint = url->String();
  return {};
}

// Proton 0.37 gives no access to the TLS library's key-log hook: the file is prepared as a
// packet analyser expects it, but no keys are written to it.
Error ConfigureTlsDebugConnectionOptions(proton::connection_options& options, const Config& config,
                                         const log::Entry& logger) {
  if (!config.DebugTLS || !config.Url.starts_with(kSecureScheme)) return {};
  logger.Warn("enabling keylogging for tls tracing in wireshark");
  std::string path(kTLSKeyLogFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerReadWrite);
  if (fd < 0) {
    return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  // A file left by someone else may carry wider permissions: key material is for the owner.
  int chmodResult = ::fchmod(fd, kOwnerReadWrite);
  ::close(fd);
  if (chmodResult != 0) return Error::New(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  options.ssl_client_options(proton::ssl_client_options());
  logger.With("path", path)
      .Warn("tls key logging is not available with this AMQP client: no keys are written");
  return {};
}

}  // namespace

// The connection's state and steps; AMQPConnection forwards to it.
class AMQPConnection::Impl {
 public:
  Impl(const Config& config, std::string endpoint, std::string dialAddress,
       proton::connection_options options);

  Error Close();
  Error IsOperational();
  // onAccepted as client::Sender::Send takes it.
  Error SendWithOpts(const Context& ctx, std::string_view name, std::string_view address,
                     proton::message message, std::optional<SenderOptions> options,
                     std::function<void()> onAccepted = {});
  Error CheckForConnectionError(const Error& err);
  // What a send's outcome leaves behind: a link that failed or gave up is dropped, the time-outs
  // counted, a failure wrapped.
  Error AfterSend(std::string_view name, const std::shared_ptr<client::Sender>& sender,
                  const Error& err);

  Error Connect(const Context& ctx) PLO_REQUIRES(LifecycleMutex);
  Error EstablishConnection(const Context& ctx);
  Error EstablishSession(const Context& ctx);
  Result<std::shared_ptr<client::Sender>> GetOrCreateSender(const Context& ctx,
                                                            std::string_view name,
                                                            std::string_view address,
                                                            std::optional<SenderOptions> options);
  struct SenderCreation {
    // Set when the creation has ended; guarded by creationsMutex_.
    std::optional<Result<std::shared_ptr<client::Sender>>> result;
  };
  Result<std::shared_ptr<client::Sender>> AwaitSender(const Context& ctx, SenderCreation& creation);
  std::shared_ptr<client::Sender> GetSender(std::string_view name);
  void SetSender(std::string_view name, std::shared_ptr<client::Sender> sender);
  void DropSender(std::string_view name, const std::shared_ptr<client::Sender>& sender);
  void MarkConnectionClosed();
  void ReconnectionLoop(Context ctx, WaitGroup& wg);
  Error Reconnect() PLO_EXCLUDES(LifecycleMutex);
  Error CloseCurrentConnections() PLO_REQUIRES(LifecycleMutex);

  // conn_ and session_ change only under lifecycleMutex_ and while connected_ is false with no
  // send in flight, so a send that saw connected_ true may read them without a lock.
  std::shared_ptr<client::Conn> Conn;
  std::shared_ptr<client::Session> Session;
  std::map<std::string, std::shared_ptr<client::Sender>, std::less<>> Senders
      PLO_GUARDED_BY(SendersLock);
  std::atomic<bool> Connected{false};
  std::atomic<bool> Destroyed{false};
  std::atomic<int64_t> Timeouts{0};
  const int64_t MaxTimeouts;
  const std::string Endpoint;
  const std::string MaskedEndpoint;
  const std::string DialAddress;  // endpoint_ without user information
  const std::chrono::nanoseconds SendTimeout;
  const proton::connection_options ConnectionOptions;  // built once, used by every dial
  SharedMutex SendersLock;
  // Taken before sendersLock_ when both are held.
  Mutex CreationsMutex;
  // Sender creations in flight, by name.
  std::map<std::string, std::shared_ptr<SenderCreation>, std::less<>> Creations
      PLO_GUARDED_BY(CreationsMutex);
  std::condition_variable_any CreationEnded;  // pairs with creationsMutex_
  WaitGroup OperationCalls;                   // sends in flight

  const log::Entry Logger;        // "package": "qzamqp"
  const log::Entry BrokerLogger;  // logger_ with "endpoint": maskedEndpoint_
  std::unique_ptr<client::Engine> Engine;
  // Serialises connect, closeCurrentConnections and Close: the reconnection task and Close
  // never tear down or build up the transport at the same time.
  Mutex LifecycleMutex;
  Mutex WakeMutex;                   // guards nothing; pairs with wake_
  std::condition_variable_any Wake;  // wakes the reconnection task when Close is called
  std::jthread Reconnection;
};

namespace detail {

SenderOptions GetSenderOptions(std::string_view address, std::optional<SenderOptions> options) {
  SenderOptions out = options ? std::move(*options) : SenderOptions{};
  if (address.starts_with(kPubSubPrefix)) out.TargetCapabilities.emplace_back(kTopicCapability);
  return out;
}

Error CheckForConnectionError(AMQPConnection& conn, const Error& err) {
  return conn.impl_->CheckForConnectionError(err);
}

}  // namespace detail

Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const Context& ctx, WaitGroup& wg,
                                                          const Config& config) {
  const log::Entry logger = log::With("package", "qzamqp");
  proton::connection_options options;
  std::string endpoint = config.Url;
  ConfigureSaslConnectionOptions(options, config);
  if (ConfigureAzureConnectionOptions(config, endpoint)) {
    return Fail(Error::New("azuresb configuration failed"));
  }
  if (Error err = CheckTLSHost(endpoint)) return Fail(err);
  if (Error err = ConfigureTlsDebugConnectionOptions(options, config, logger)) {
    return Fail(Errorf(err, "tsldebug configuration failed"));
  }
  if (!config.Identifier.empty()) options.container_id(config.Identifier);
  options.idle_timeout(proton::duration(
      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout).count()));

  // The client dials the address without user information; user information in the endpoint
  // (AZURESB, or written into the URL) authenticates with PLAIN unless SASL was configured.
  std::string dialAddress = endpoint;
  bool hasUser = false;
  if (auto url = ParseEndpointURL(endpoint)) {
    dialAddress = url->Address();
    hasUser = url->HasUser;
    if (hasUser && config.Authentication != kAuthenticationSASL) {
      UsePlain(options, url->User, url->Password);
    }
    if (url->Scheme == kSecureScheme) options.ssl_client_options(proton::ssl_client_options());
  }
  // No authentication asked for means no SASL layer at all: the client would otherwise open with
  // the SASL protocol header, which a broker without SASL refuses.
  if (config.Authentication != kAuthenticationSASL && !hasUser) options.sasl_enabled(false);

  std::shared_ptr<AMQPConnection> conn(new AMQPConnection(std::make_unique<AMQPConnection::Impl>(
      config, std::move(endpoint), std::move(dialAddress), options)));
  AMQPConnection::Impl* c = conn->impl_.get();
  {
    MutexLock lock(c->LifecycleMutex);
    if (Error err = c->Connect(ctx)) {
      c->BrokerLogger.WithError(err).Error("failed to connect to AMQP endpoint");
    } else {
      c->BrokerLogger.Info("session established");
    }
  }
  wg.Add(1);
  c->Reconnection = std::jthread([c, ctx, &wg] { c->ReconnectionLoop(ctx, wg); });
  return conn;
}

AMQPConnection::AMQPConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A close failure in the destructor has no caller to go to.
AMQPConnection::~AMQPConnection() {
  impl_->Close().IgnoreError();
  if (impl_->Reconnection.joinable()) impl_->Reconnection.join();
}

Error AMQPConnection::Close() { return impl_->Close(); }

Error AMQPConnection::IsOperational() { return impl_->IsOperational(); }

Error AMQPConnection::SendWithOpts(const Context& ctx, std::string_view name,
                                   std::string_view address, proton::message message,
                                   std::optional<SenderOptions> options) {
  return impl_->SendWithOpts(ctx, name, address, std::move(message), std::move(options));
}

Error AMQPConnection::SendNumbered(const Context& ctx, std::string_view name,
                                   std::string_view address, proton::message message,
                                   std::optional<SenderOptions> options, const Numbered& numbered) {
  // The number is used up once the broker accepted the message: the stream's next send may start
  // from the container thread that learns it, while this caller is still being woken.
  return impl_->SendWithOpts(ctx, name, address, std::move(message), std::move(options),
                             numbered.Placed);
}

namespace {

// A send started by StartNumbered: counted among the sends in flight until it was awaited.
class StartedAMQPSend final : public StartedSend {
 public:
  StartedAMQPSend(WaitGroup& calls, std::function<Error(const Context&)> await)
      : calls_(calls), await_(std::move(await)) {}
  ~StartedAMQPSend() override { calls_.Done(); }
  StartedAMQPSend(const StartedAMQPSend&) = delete;
  StartedAMQPSend& operator=(const StartedAMQPSend&) = delete;

  Error Await(const Context& ctx) override { return await_(ctx); }

 private:
  WaitGroup& calls_;
  const std::function<Error(const Context&)> await_;
};

}  // namespace

std::unique_ptr<StartedSend> AMQPConnection::StartNumbered(const Context& ctx,
                                                           std::string_view name,
                                                           proton::message& message,
                                                           const Numbered& numbered,
                                                           std::function<void()> settled) {
  Impl& c = *impl_;
  c.OperationCalls.Add(1);
  // As in SendWithOpts: either this send sees connected_ cleared, or the teardown waits for it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::shared_ptr<client::Sender> sender;
  if (!c.IsOperational() && !ctx.Err()) sender = c.GetSender(name);
  if (!sender || sender->Abandoned()) {
    c.OperationCalls.Done();
    return nullptr;
  }
  tracing::Inject(ctx, &message);
  client::PendingSend pending =
      sender->Start(std::move(message), numbered.Placed, std::move(settled));
  return std::make_unique<StartedAMQPSend>(
      c.OperationCalls, [&c, name = std::string(name), sender, pending = std::move(pending),
                         deadline = ctx.Deadline().value_or(Context::Clock::now() + c.SendTimeout)](
                            const Context& awaitCtx) {
        return c.AfterSend(name, sender, sender->Await(awaitCtx, deadline, pending));
      });
}

std::chrono::nanoseconds AMQPConnection::SendTimeout() const { return impl_->SendTimeout; }

const std::string& AMQPConnection::MaskedEndpoint() const { return impl_->MaskedEndpoint; }

AMQPConnection::Impl::Impl(const Config& config, std::string endpoint, std::string dialAddress,
                           proton::connection_options options)
    : MaxTimeouts(config.MaxTimeoutsUntilReconnect),
      Endpoint(std::move(endpoint)),
      MaskedEndpoint(MaskEndpoint(Endpoint)),
      DialAddress(std::move(dialAddress)),
      SendTimeout(config.SendTimeout > std::chrono::nanoseconds::zero() ? config.SendTimeout
                                                                        : kDefaultSendTimeout),
      ConnectionOptions(std::move(options)),
      Logger(log::With("package", "qzamqp")),
      BrokerLogger(Logger.With("endpoint", MaskedEndpoint)),
      Engine(std::make_unique<client::Engine>()) {}

Error AMQPConnection::Impl::IsOperational() {
  if (Destroyed.load()) return ErrDestroyed;
  if (!Connected.load()) return ErrNoConnection;
  return {};
}

Error AMQPConnection::Impl::SendWithOpts(const Context& ctx, std::string_view name,
                                         std::string_view address, proton::message message,
                                         std::optional<SenderOptions> options,
                                         std::function<void()> onAccepted) {
  OperationCalls.Add(1);
  struct Leave {
    WaitGroup& calls;
    ~Leave() { calls.Done(); }
  } leave{OperationCalls};
  // Pairs with the fence in closeCurrentConnections: either this send sees connected_ cleared,
  // or the teardown sees this send registered and waits for it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Error err = IsOperational()) return err;

  auto sender = GetOrCreateSender(ctx, name, address, std::move(options));
  if (!sender) return WrapWith(ErrSend, "getOrCreateSender ", sender.error());
  tracing::Inject(ctx, &message);

  return AfterSend(name, *sender,
                   (*sender)->Send(ctx, Context::Clock::now() + SendTimeout, std::move(message),
                                   std::move(onAccepted)));
}

Error AMQPConnection::Impl::AfterSend(std::string_view name,
                                      const std::shared_ptr<client::Sender>& sender,
                                      const Error& err) {
  // A send that failed or gave up gave its link up (nothing of it may leave later): the next send
  // under the name opens a new one.
  if (err || sender->Abandoned()) DropSender(name, sender);
  if (err) return WrapWith(ErrSend, "send ", CheckForConnectionError(err));
  Timeouts.store(0);
  return {};
}

// One creation per name: the first caller that misses the cache opens the link; callers that miss
// it meanwhile wait for that creation (each within its own bound) and share its outcome. Two
// links under one name would be refused by the broker and break the connection.
Result<std::shared_ptr<client::Sender>> AMQPConnection::Impl::GetOrCreateSender(
    const Context& ctx, std::string_view name, std::string_view address,
    std::optional<SenderOptions> options) {
  if (auto cached = GetSender(name)) return cached;
  auto [linkCtx, cancel] = Context::WithTimeout(ctx, kLinkTimeout);
  std::shared_ptr<SenderCreation> creation;
  bool creator = false;
  {
    MutexLock lock(CreationsMutex);
    // Checked again under the lock: a creation may have ended since the first look.
    if (auto cached = GetSender(name)) return cached;
    auto& slot = Creations[std::string(name)];
    if (!slot) {
      slot = std::make_shared<SenderCreation>();
      creator = true;
    }
    creation = slot;
  }
  if (!creator) return AwaitSender(linkCtx, *creation);

  SenderOptions senderOptions = detail::GetSenderOptions(address, std::move(options));
  auto sender = Session->OpenSender(linkCtx, std::string(address), senderOptions);
  Result<std::shared_ptr<client::Sender>> result =
      sender ? Result<std::shared_ptr<client::Sender>>(*sender)
             : Fail(CheckForConnectionError(sender.error()));
  if (result) SetSender(name, *result);
  {
    MutexLock lock(CreationsMutex);
    creation->result = result;
    Creations.erase(std::string(name));
  }
  CreationEnded.notify_all();
  return result;
}

Result<std::shared_ptr<client::Sender>> AMQPConnection::Impl::AwaitSender(
    const Context& ctx, SenderCreation& creation) {
  MutexLock lock(CreationsMutex);
  const auto ended = [&creation] { return creation.result.has_value(); };
  std::stop_token stop = ctx.StopToken();
  if (auto deadline = ctx.Deadline()) {
    CreationEnded.wait_until(lock, stop, *deadline, ended);
  } else {
    CreationEnded.wait(lock, stop, ended);
  }
  if (creation.result) return *creation.result;
  return Fail(ctx.Err() ? ctx.Err() : ErrDeadlineExceeded);
}

std::shared_ptr<client::Sender> AMQPConnection::Impl::GetSender(std::string_view name) {
  ReaderLock lock(SendersLock);
  auto it = Senders.find(name);
  return it == Senders.end() ? nullptr : it->second;
}

void AMQPConnection::Impl::SetSender(std::string_view name,
                                     std::shared_ptr<client::Sender> sender) {
  MutexLock lock(SendersLock);
  Senders.insert_or_assign(std::string(name), std::move(sender));
}

void AMQPConnection::Impl::DropSender(std::string_view name,
                                      const std::shared_ptr<client::Sender>& sender) {
  MutexLock lock(SendersLock);
  auto it = Senders.find(name);
  if (it != Senders.end() && it->second == sender) Senders.erase(it);
}

Error AMQPConnection::Impl::CheckForConnectionError(const Error& err) {
  if (!err || Is(err, ErrCanceled)) return err;
  bool timeout = Is(err, ErrDeadlineExceeded) || err.Message().ends_with(kTimeoutSuffix);
  if (timeout) {
    // One atomic step from the count seen to the count stored: of time-outs that end at the same
    // moment, exactly one reaches the limit and reports it.
    int64_t seen = Timeouts.load();
    do {
      if (seen >= MaxTimeouts) return err;
    } while (!Timeouts.compare_exchange_weak(seen, seen + 1));
    if (seen + 1 < MaxTimeouts) return err;
    MarkConnectionClosed();
    return WrapWith(ErrMaxTimeoutsHit, "", err);
  }
  MarkConnectionClosed();
  return WrapWith(ErrAMQPError, "", err);
}

void AMQPConnection::Impl::MarkConnectionClosed() { Connected.store(false); }

Error AMQPConnection::Impl::Connect(const Context& ctx) {
  if (Error err = EstablishConnection(ctx)) return err;
  if (Error err = EstablishSession(ctx)) return err;
  Timeouts.store(0);
  Connected.store(true);
  return {};
}

Error AMQPConnection::Impl::EstablishConnection(const Context& ctx) {
  if (Conn) return {};
  auto [dialCtx, cancel] = Context::WithTimeout(ctx, kDialTimeout);
  auto conn = Engine->Dial(dialCtx, DialAddress, ConnectionOptions);
  if (!conn) {
    return Error::Join(
        {Error::New(fmt::format("connection failed to {}", MaskedEndpoint)), conn.error()});
  }
  Conn = *conn;
  return {};
}

Error AMQPConnection::Impl::EstablishSession(const Context& ctx) {
  if (Session) return {};
  auto [sessionCtx, cancel] = Context::WithTimeout(ctx, kSessionTimeout);
  Error failed = Error::New(fmt::format("session connection failed to {}", MaskedEndpoint));
  if (!Conn) return Error::Join({failed, ErrNoConnection});
  auto session = Conn->OpenSession(sessionCtx);
  if (!session) return Error::Join({failed, session.error()});
  Session = *session;
  return {};
}

void AMQPConnection::Impl::ReconnectionLoop(Context ctx, WaitGroup& wg) {
  size_t index = 0;
  std::stop_token ctxStop = ctx.StopToken();
  for (;;) {
    {
      auto until = Context::Clock::now() + kRetryTimeouts[index];
      if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
      MutexLock lock(WakeMutex);
      Wake.wait_until(lock, ctxStop, until, [this] { return Destroyed.load(); });
    }
    if (ctx.Done()) {
      Logger.Debug("closing amqp reconnection loop");
      break;
    }
    if (Destroyed.load()) {
      Logger.Debug("closing amqp reconnection loop - instance destroyed");
      break;
    }
    if (Connected.load()) continue;
    BrokerLogger.Debug("reconnecting to amqp server");
    if (Error err = Reconnect()) {
      if (index + 1 < kRetryTimeouts.size()) ++index;
      BrokerLogger.WithError(err).Debug("failed to connect to AMQP endpoint retrying in {}ms",
                                        kRetryTimeouts[index].count());
      continue;
    }
    BrokerLogger.Info("session re-established");
    index = 0;
  }
  wg.Done();
}

Error AMQPConnection::Impl::Reconnect() {
  MutexLock lock(LifecycleMutex);
  if (Destroyed.load()) return ErrDestroyed;
  CloseCurrentConnections().IgnoreError();  // its failures do not stop a new connection
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kReconnectTimeout);
  return Connect(ctx);
}

Error AMQPConnection::Impl::CloseCurrentConnections() {
  Connected.store(false);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  OperationCalls.Wait();

  std::vector<Error> failures;
  auto closeBounded = [](auto& endpoint) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseTimeout);
    return endpoint.Close(ctx);
  };
  MutexLock lock(SendersLock);
  for (auto& [name, sender] : Senders) {
    if (Error err = closeBounded(*sender)) {
      failures.push_back(Errorf(err, "failed to close sender: {}", err));
    }
  }
  if (Session) {
    if (Error err = closeBounded(*Session)) {
      failures.push_back(Errorf(err, "failed to close session: {}", err));
    }
  }
  if (Conn) {
    if (Error err = closeBounded(*Conn)) {
      failures.push_back(Errorf(err, "failed to close connection: {}", err));
    }
  }
  Senders.clear();
  Session.reset();
  Conn.reset();
  return Error::Join(std::move(failures));
}

Error AMQPConnection::Impl::Close() {
  {
    MutexLock lock(WakeMutex);
    Destroyed.store(true);
  }
  Wake.notify_all();
  Error err;
  {
    MutexLock lock(LifecycleMutex);
    err = CloseCurrentConnections();
  }
  Engine->Stop();
  return err;
}

}  // namespace plo::amqp
