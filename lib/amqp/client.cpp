#include "lib/amqp/client.h"

#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/link.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <atomic>
#include <exception>
#include <functional>
#include <proton/error_condition.hpp>
#include <proton/sender_options.hpp>
#include <proton/symbol.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/terminus.hpp>
#include <proton/transport.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "lib/amqp/connection.h"
#include "lib/logging/log.h"

namespace plo::amqp::client {
namespace {

const Error ErrConnectionDown = Error::New("amqp connection is down");
const Error ErrLinkClosed = Error::New("amqp link is closed");
const Error ErrNoSession = Error::New("amqp session is not open");
const Error ErrReleased = Error::New("message released by peer");
const Error ErrSettledWithoutOutcome = Error::New("message settled by peer without outcome");
const Error ErrEngineStopped = Error::New("amqp client stopped");

// How long a send that gave up waits for the container thread to abandon its message and say
// whether the transfer had left; the thread answers at once unless it is stopping.
constexpr std::chrono::milliseconds kAbandonWait{500};

// The peer's error condition, or the fallback when it gave none.
Error ConditionError(const proton::error_condition& condition, const Error& fallback) {
  if (condition.empty()) return fallback;
  return Error::New(condition.what());
}

Error Outcome(const std::optional<Error>& result, const Context& ctx) {
  return result ? *result : ctx.Err();
}

// The C object behind a handle (sender, tracker, connection), for what the C++ binding does not
// reach. Naming the protected accessor through a derived class is what the language allows; it is
// then used on any handle of that type.
template <class Handle>
struct PnAccess : Handle {
  static auto Get(const Handle& h) {
    auto accessor = &PnAccess::pn_object;
    return (h.*accessor)();
  }
};

template <class Handle>
auto PnObject(const Handle& h) {
  return PnAccess<Handle>::Get(h);
}

// Ends the transport at once, without waiting for the peer's half of a close handshake: the
// socket is released when the container has delivered the transport's closing events. Container
// thread only.
void ForceClose(const proton::connection& c) {
  if (c.uninitialized()) return;
  pn_transport_t* t = pn_connection_transport(PnObject(c));
  if (t == nullptr) return;
  pn_transport_close_tail(t);
  pn_transport_close_head(t);
}

// A delivery's failure, marked as of unknown outcome when its transfer has left the link's buffer
// (the broker may have it, or get it). Container thread only, before the delivery is aborted.
Error DeliveryFailure(const proton::tracker& tracker, const Error& err) {
  return pn_delivery_buffered(PnObject(tracker)) ? err : OutcomeUnknown(err);
}

enum proton::terminus::durability_mode ProtonDurability(TerminusDurability d) {
  switch (d) {
    case TerminusDurability::Configuration:
      return proton::terminus::CONFIGURATION;
    case TerminusDurability::UnsettledState:
      return proton::terminus::UNSETTLED_STATE;
    case TerminusDurability::None:
      break;
  }
  return proton::terminus::NONDURABLE;
}

proton::sender_options ToProton(const SenderOptions& options) {
  proton::sender_options out;
  if (!options.Name.empty()) out.name(options.Name);
  std::vector<proton::symbol> capabilities(options.TargetCapabilities.begin(),
                                           options.TargetCapabilities.end());
  out.target(proton::target_options()
                 .durability_mode(ProtonDurability(options.TargetDurability))
                 .capabilities(capabilities));
  return out;
}

}  // namespace

void Completion::Set(Error err) {
  {
    MutexLock lock(mutex_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    if (!err_ && onSuccess_) onSuccess_();
    if (onSettled_) onSettled_();
  }
  ready_.NotifyAll();
}

void Completion::Disarm() {
  MutexLock lock(mutex_);
  onSuccess_ = nullptr;
  onSettled_ = nullptr;
}

std::optional<Error> Completion::Wait(const Context& ctx,
                                      std::optional<Context::Clock::time_point> deadline) {
  if (auto own = ctx.Deadline(); own && (!deadline || *own < *deadline)) deadline = own;
  MutexLock lock(mutex_);
  while (!done_) {
    if (ctx.Done() || (deadline && Context::Clock::now() >= *deadline)) return std::nullopt;
    ready_.WaitUntil(lock, ctx.StopToken(), deadline.value_or(Context::Clock::time_point::max()),
                     [this]() PLO_REQUIRES(mutex_) { return done_; });
  }
  return err_;
}

struct SenderState {
  proton::sender link;
  std::shared_ptr<Completion> opened;  // the caller waiting for the peer's attach
  std::shared_ptr<Completion> closed;  // the caller waiting for our detach to complete
  Error failure;                       // set once the peer detached the link or we abandoned it
};

struct Delivery {
  uint64_t sender;
  std::shared_ptr<Completion> settled;
};

// One transport connection with its session and links. The first block is shared with the
// threads that post work; the rest belongs to the container thread.
struct Wire {
  explicit Wire(std::thread::id container) : containerThread(container) {}

  const std::thread::id containerThread;  // where the connection's events and jobs run
  Mutex mutex;
  proton::work_queue* queue PLO_GUARDED_BY(mutex) = nullptr;  // null once the transport is down
  Error down PLO_GUARDED_BY(mutex);                           // why the transport went down
  std::atomic<bool> abandoned{false};  // the dialler gave up waiting; close once opened
  std::atomic<uint64_t> nextSenderId{1};

  proton::connection conn;
  proton::session session;
  Error transportError;  // the transport's or the peer's error, until the transport closes
  Error sessionFailure;  // set once the peer ended the session
  bool closing = false;  // Conn::Close asked for the close
  bool sessionClosing = false;
  std::shared_ptr<Completion> opened, sessionOpened, sessionClosed, closed;
  std::map<uint64_t, SenderState> senders;
  std::map<proton::sender, uint64_t> senderIds;
  std::map<proton::tracker, Delivery> deliveries;

  // Runs job on the container thread, serialised with the connection's events. When the job
  // cannot run (the transport is down, or the queue drops it), done is resolved with the reason.
  void Post(std::function<void()> job, const std::shared_ptr<Completion>& done) {
    // Resolves `done` if the queue discards the job without running it.
    struct Job {
      Job(std::function<void()> b, std::shared_ptr<Completion> d)
          : body(std::move(b)), done(std::move(d)) {}
      Job(const Job&) = delete;
      Job& operator=(const Job&) = delete;
      ~Job() {
        if (!ran) done->Set(ErrConnectionDown);
      }
      std::function<void()> body;
      std::shared_ptr<Completion> done;
      bool ran = false;
    };
    auto posted = std::make_shared<Job>(std::move(job), done);
    MutexLock lock(mutex);
    if (queue == nullptr) {
      done->Set(down ? down : ErrConnectionDown);
      posted->ran = true;
      return;
    }
    queue->add([posted] {
      posted->ran = true;
      posted->body();
    });
  }

  // Post, but on the container thread itself, while the transport is up, the job runs at once
  // among the connection's events (a posted one would only cost a wake-up of this very thread).
  // Not from within such a job: a chain of jobs each started by the one before goes through the
  // queue.
  void Run(std::function<void()> job, const std::shared_ptr<Completion>& done) {
    thread_local bool runningInline = false;
    if (std::this_thread::get_id() == containerThread && !runningInline && Up()) {
      runningInline = true;
      struct Reset {
        ~Reset() { runningInline = false; }
      } reset;
      job();
      return;
    }
    Post(std::move(job), done);
  }

  bool Up() {
    MutexLock lock(mutex);
    return queue != nullptr;
  }

  // Fails the deliveries of one link (or of all links when sender is empty).
  void FailDeliveries(std::optional<uint64_t> sender, const Error& err) {
    for (auto it = deliveries.begin(); it != deliveries.end();) {
      if (!sender || it->second.sender == *sender) {
        it->second.settled->Set(DeliveryFailure(it->first, err));
        it = deliveries.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A send failed on this link: no delivery still on it may leave later. Deliveries not yet on
  // the network are dropped, one partly sent is aborted (the peer discards it), and the link is
  // closed so that nothing queued behind them goes either. Container thread only.
  void AbandonSender(uint64_t id, const Error& why) {
    auto it = senders.find(id);
    if (it == senders.end()) return;
    for (auto d = deliveries.begin(); d != deliveries.end();) {
      if (d->second.sender != id) {
        ++d;
        continue;
      }
      d->second.settled->Set(DeliveryFailure(d->first, why));
      pn_delivery_abort(PnObject(d->first));
      d = deliveries.erase(d);
    }
    SenderState& state = it->second;
    if (state.opened) state.opened->Set(why);
    if (state.failure || state.closed) {  // detached by the peer already, or closing
      if (!state.closed) {
        senderIds.erase(state.link);
        senders.erase(it);
      }
      return;
    }
    state.failure = why;
    state.closed = std::make_shared<Completion>();  // nobody waits; the detach forgets the link
    state.link.close();
  }

  void FailSenders(const Error& err) {
    for (auto& [id, state] : senders) {
      if (state.opened) state.opened->Set(err);
      if (state.closed) state.closed->Set(err);
      if (!state.failure) state.failure = err;
    }
    FailDeliveries(std::nullopt, err);
  }

  // The transport is down: every outcome still pending fails, later posts fail at once, and the
  // Proton handles are released (here, on the container thread).
  void Finish(const Error& err) {
    Error failure = err ? err : ErrConnectionDown;
    {
      MutexLock lock(mutex);
      queue = nullptr;
      down = failure;
    }
    if (closed) closed->Set(err);
    for (auto* c : {&opened, &sessionOpened, &sessionClosed}) {
      if (*c) (*c)->Set(failure);
    }
    FailSenders(failure);
    senders.clear();
    senderIds.clear();
    session = proton::session();
    conn = proton::connection();
  }
};

Result<std::shared_ptr<Sender>> Session::OpenSender(const Context& ctx, const std::string& address,
                                                    const SenderOptions& options) {
  if (Error err = ctx.Err()) return Fail(err);
  auto done = std::make_shared<Completion>();
  uint64_t id = wire_->nextSenderId.fetch_add(1);
  wire_->Post(
      [w = wire_, done, id, address, options] {
        if (!w->session || w->sessionFailure) {
          done->Set(w->sessionFailure ? w->sessionFailure : ErrNoSession);
          return;
        }
        proton::sender link = w->session.open_sender(address, ToProton(options));
        // Proton leaves out a source terminus that has no type, durability and all: give it one
        // before the attach leaves (frames are written after this job).
        pn_terminus_t* source = pn_link_source(PnObject(link));
        pn_terminus_set_type(source, PN_SOURCE);
        pn_terminus_set_durability(source, static_cast<pn_durability_t>(options.Durability));
        w->senders[id] = SenderState{link, done, nullptr, Error()};
        w->senderIds[link] = id;
      },
      done);
  auto sender = std::make_shared<Sender>(wire_, id);
  if (Error err = Outcome(done->Wait(ctx), ctx)) {
    // A link the peer attaches after this would stay open under the name: close it whenever.
    sender->Abandon(err);
    return Fail(err);
  }
  return sender;
}

Error Session::Close(const Context& ctx) {
  auto done = std::make_shared<Completion>();
  wire_->Post(
      [w = wire_, done] {
        if (w->sessionFailure || !w->session) {
          done->Set(w->sessionFailure);
          return;
        }
        w->sessionClosing = true;
        w->sessionClosed = done;
        w->session.close();
      },
      done);
  return Outcome(done->Wait(ctx), ctx);
}

Error Sender::Send(const Context& ctx, Context::Clock::time_point deadline, proton::message message,
                   std::function<void()> onAccepted) {
  if (Error err = ctx.Err()) return err;  // nothing leaves for a caller that gave up
  return Await(ctx, deadline, Start(std::move(message), std::move(onAccepted), nullptr));
}

PendingSend Sender::Start(proton::message message, std::function<void()> onAccepted,
                          std::function<void()> onSettled) {
  PendingSend pending{
      .done = std::make_shared<Completion>(std::move(onAccepted), std::move(onSettled)),
      .stage = std::make_shared<std::atomic<PendingSend::Stage>>(PendingSend::KQueued)};
  auto payload = std::make_shared<proton::message>(std::move(message));
  wire_->Run(
      [w = wire_, id = id_, done = pending.done, payload, stage = pending.stage] {
        PendingSend::Stage queued = PendingSend::KQueued;
        if (!stage->compare_exchange_strong(queued, PendingSend::KHanded)) return;  // gave up
        auto it = w->senders.find(id);
        if (it == w->senders.end()) {
          done->Set(ErrLinkClosed);
          return;
        }
        if (it->second.failure) {
          done->Set(it->second.failure);
          return;
        }
        proton::tracker tracker = it->second.link.send(*payload);
        if (tracker.settled()) {  // a pre-settled link: nothing more will come from the peer
          done->Set(Error());
          return;
        }
        w->deliveries.emplace(tracker, Delivery{id, done});
      },
      pending.done);
  return pending;
}

Error Sender::Await(const Context& ctx, Context::Clock::time_point deadline,
                    const PendingSend& pending) {
  const std::shared_ptr<Completion>& done = pending.done;
  std::optional<Error> outcome = done->Wait(ctx, deadline);
  if (outcome) {
    // A failed send is never delivered afterwards: whatever of it, or of any send behind it on
    // this link, has not left yet is dropped with the link.
    if (*outcome) Abandon(*outcome);
    return *outcome;
  }
  done->Disarm();
  Error gaveUp = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
  PendingSend::Stage queued = PendingSend::KQueued;
  if (pending.stage->compare_exchange_strong(queued, PendingSend::KGaveUp)) {
    Abandon(gaveUp);  // the message never reached the link; what queued behind it goes too
    return gaveUp;
  }
  // The link has the message: the abandon settles it, telling whether its transfer had left.
  Abandon(gaveUp);
  outcome = done->Wait(Context::Background(), Context::Clock::now() + kAbandonWait);
  return outcome ? *outcome : OutcomeUnknown(gaveUp);
}

void Sender::Abandon(const Error& why) {
  abandoned_.store(true);
  auto ignored = std::make_shared<Completion>();
  wire_->Post([w = wire_, id = id_, why] { w->AbandonSender(id, why); }, ignored);
}

Error Sender::Close(const Context& ctx) {
  auto done = std::make_shared<Completion>();
  wire_->Post(
      [w = wire_, id = id_, done] {
        auto it = w->senders.find(id);
        if (it == w->senders.end()) {
          done->Set(Error());
          return;
        }
        if (it->second.failure) {  // the peer detached it already
          done->Set(it->second.failure);
          w->senderIds.erase(it->second.link);
          w->senders.erase(it);
          return;
        }
        it->second.closed = done;
        it->second.link.close();
      },
      done);
  return Outcome(done->Wait(ctx), ctx);
}

Result<std::shared_ptr<Session>> Conn::OpenSession(const Context& ctx) {
  auto done = std::make_shared<Completion>();
  wire_->Post(
      [w = wire_, done] {
        w->sessionOpened = done;
        w->session = w->conn.open_session();
      },
      done);
  if (Error err = Outcome(done->Wait(ctx), ctx)) return Fail(err);
  return std::make_shared<Session>(wire_);
}

Error Conn::Close(const Context& ctx) {
  auto done = std::make_shared<Completion>();
  wire_->Post(
      [w = wire_, done] {
        w->closing = true;
        w->closed = done;
        w->conn.close();
      },
      done);
  std::optional<Error> outcome = done->Wait(ctx);
  if (!outcome) {
    // The peer did not finish the close handshake in time (a hung broker): end the transport
    // anyway, or its socket would stay open for good.
    auto ignored = std::make_shared<Completion>();
    wire_->Post([w = wire_] { ForceClose(w->conn); }, ignored);
  }
  return Outcome(outcome, ctx);
}

Engine::Engine() : container_(*this) {
  container_.auto_stop(false);
  dialQueue_ = std::make_unique<proton::work_queue>(container_);
  thread_ = std::jthread([this] {
    try {
      container_.run();
    } catch (const std::exception& e) {
      log::With("package", "qzamqp").Error("amqp client stopped unexpectedly: {}", e.what());
    }
  });
  threadId_ = thread_.get_id();
}

Engine::~Engine() { Stop(); }

void Engine::Stop() {
  MutexLock lock(stopMutex_);
  if (!thread_.joinable()) return;
  container_.stop();
  thread_.join();
  // The container thread is gone: what it left behind is released here.
  for (auto& [conn, wire] : wires_) wire->Finish(ErrEngineStopped);
  wires_.clear();
}

Result<std::shared_ptr<Conn>> Engine::Dial(const Context& ctx, const std::string& address,
                                           proton::connection_options options) {
  auto wire = std::make_shared<Wire>(threadId_);
  auto opened = std::make_shared<Completion>();
  wire->opened = opened;
  bool queued = dialQueue_->add([this, wire, address, options]() mutable {
    if (wire->abandoned) return;  // the dialler gave up before the dial began
    try {
      // On the container thread the returned connection is valid to use.
      proton::connection c = container_.connect(address, options);
      wire->conn = c;
      {
        MutexLock lock(wire->mutex);
        wire->queue = &c.work_queue();
      }
      wires_[c] = wire;
      // The dialler marks the wire abandoned before it posts the forced close: when its post
      // found no queue yet, the mark is seen here.
      if (wire->abandoned) ForceClose(c);
    } catch (const std::exception& e) {
      wire->opened->Set(Error::New(e.what()));
    }
  });
  if (!queued) return Fail(ErrEngineStopped);
  std::optional<Error> result = opened->Wait(ctx);
  if (result && !*result) return std::make_shared<Conn>(wire);
  if (!result) {
    // Nobody waits for this connection any more, and a peer that never answered will not answer
    // a close either: end the transport now.
    wire->abandoned = true;
    auto ignored = std::make_shared<Completion>();
    wire->Post([wire] { ForceClose(wire->conn); }, ignored);
  }
  return Fail(Outcome(result, ctx));
}

std::shared_ptr<Wire> Engine::Find(const proton::connection& c) {
  auto it = wires_.find(c);
  return it == wires_.end() ? nullptr : it->second;
}

void Engine::on_transport_error(proton::transport& t) {
  if (auto w = Find(t.connection()); w && !w->transportError) {
    w->transportError = ConditionError(t.error(), ErrConnectionDown);
  }
}

void Engine::on_transport_close(proton::transport& t) {
  proton::connection c = t.connection();
  auto w = Find(c);
  if (!w) return;
  wires_.erase(c);
  w->Finish(w->transportError);
}

void Engine::on_connection_open(proton::connection& c) {
  auto w = Find(c);
  if (!w) return;
  if (w->abandoned) {
    ForceClose(c);
    return;
  }
  if (w->opened) w->opened->Set(Error());
}

void Engine::on_connection_close(proton::connection& c) {
  auto w = Find(c);
  if (!w || w->closing) return;
  if (!w->transportError) {
    w->transportError = ConditionError(c.error(), Error::New("amqp connection closed by peer"));
  }
}

void Engine::on_connection_error(proton::connection&) {
  // Recorded by on_connection_close, which follows.
}

void Engine::on_session_open(proton::session& s) {
  if (auto w = Find(s.connection()); w && w->sessionOpened) w->sessionOpened->Set(Error());
}

void Engine::on_session_close(proton::session& s) {
  auto w = Find(s.connection());
  if (!w) return;
  if (w->sessionClosing) {
    if (w->sessionClosed) w->sessionClosed->Set(Error());
    w->FailSenders(ErrLinkClosed);
    w->senders.clear();
    w->senderIds.clear();
    w->session = proton::session();
    return;
  }
  w->sessionFailure = ConditionError(s.error(), Error::New("amqp session ended by peer"));
  if (w->sessionOpened) w->sessionOpened->Set(w->sessionFailure);
  w->FailSenders(w->sessionFailure);
}

void Engine::on_session_error(proton::session&) {
  // Recorded by on_session_close, which follows.
}

void Engine::on_sender_open(proton::sender& s) {
  auto w = Find(s.connection());
  if (!w) return;
  auto id = w->senderIds.find(s);
  if (id == w->senderIds.end()) return;
  SenderState& state = w->senders[id->second];
  // A peer that cannot serve the target answers the attach without one and detaches next: wait
  // for the detach and its error.
  if (s.target().address().empty()) return;
  if (state.opened) state.opened->Set(Error());
}

void Engine::SenderGone(proton::sender& s, std::string_view fallback) {
  auto w = Find(s.connection());
  if (!w) return;
  auto id = w->senderIds.find(s);
  if (id == w->senderIds.end()) return;
  auto state = w->senders.find(id->second);
  if (state == w->senders.end()) return;
  if (state->second.closed) {  // our own close completed
    state->second.closed->Set(Error());
    w->FailDeliveries(id->second, ErrLinkClosed);
    w->senders.erase(state);
    w->senderIds.erase(id);
    return;
  }
  Error failure = ConditionError(s.error(), Error::New(std::string(fallback)));
  state->second.failure = failure;
  if (state->second.opened) state->second.opened->Set(failure);
  w->FailDeliveries(id->second, failure);
}

void Engine::on_sender_detach(proton::sender& s) { SenderGone(s, "amqp link detached by peer"); }

void Engine::on_sender_close(proton::sender& s) { SenderGone(s, "amqp link closed by peer"); }

void Engine::on_sender_error(proton::sender&) {
  // Recorded by on_sender_close or on_sender_detach, which follow.
}

void Engine::on_receiver_error(proton::receiver&) {
  // The service never receives; nothing to record.
}

namespace {

void Settle(Wire& w, proton::tracker& t, const Error& outcome) {
  auto it = w.deliveries.find(t);
  if (it == w.deliveries.end()) return;
  it->second.settled->Set(outcome);
  w.deliveries.erase(it);
}

}  // namespace

void Engine::on_tracker_accept(proton::tracker& t) {
  if (auto w = Find(t.connection())) Settle(*w, t, Error());
}

void Engine::on_tracker_reject(proton::tracker& t) {
  if (auto w = Find(t.connection())) Settle(*w, t, ErrRejected);
}

void Engine::on_tracker_release(proton::tracker& t) {
  if (auto w = Find(t.connection())) Settle(*w, t, ErrReleased);
}

void Engine::on_tracker_settle(proton::tracker& t) {
  // The peer has the message and did not say what it did with it.
  if (auto w = Find(t.connection())) Settle(*w, t, OutcomeUnknown(ErrSettledWithoutOutcome));
}

void Engine::on_error(const proton::error_condition& e) {
  // Reached only through callbacks not overridden above; the defaults would throw.
  log::With("package", "qzamqp").Debug("amqp client error: {}", e.what());
}

}  // namespace plo::amqp::client
