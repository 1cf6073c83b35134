// Messages per second through the connection to a local broker (Qpid Proton's example broker,
// started by bench/amqp/run), each send settled by the broker, side by side with two minimal
// Proton senders of the same message on one connection and link:
//   RawProtonBlocking: caller threads hand each message to the container's thread through the
//     connection's work_queue and wait on a std::future for the acceptance: the least a blocking
//     send on Proton needs, and what the connection does, without its bookkeeping;
//   RawProton: the container's thread sends the next message when one is accepted (no caller
//     threads at all): the ceiling for the broker and the machine.
// Window 1: one message at a time (each caller waits for its settlement); window 4: four in flight
// (four caller threads at once).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/amqp/amqp_connection.h"
#include "lib/amqp/message_builder.h"

namespace plo::amqp {
namespace {

constexpr int kBatch = 200;  // messages per benchmark iteration
constexpr char kAddress[] = "pubsub/kova/toshore/1234/plo/measurements.v1";

std::string BrokerUrl() {
  const char* url = std::getenv("PLO_AMQP_BENCH_URL");
  return url != nullptr ? url : "amqp://127.0.0.1:45690";
}

// A measurements message as the service sends it: one map with twenty typed values.
proton::message Measurements() {
  Map values;
  for (int i = 0; i < 20; ++i) values.Set(Value(fmt::format("channel_{}", i)), Value(i * 1.5));
  Map payload{{Value("id"), Value("PLO_DORN_MEASUREMENTS")}, {Value("values"), Value(values)}};
  auto message = NewMessageBuilder()
                     .WithTo(kAddress)
                     .WithSubject(kAddress)
                     .WithTTL(std::chrono::hours(72))
                     .WithPriority(4)
                     .WithProperty("x-generated-by", "plo_dorn")
                     .WithProperty("sequence", int64_t{1})
                     .WithProperty("designation", uint16_t{1234})
                     .WithPayload(Value(payload))
                     .Build();
  if (!message) std::abort();
  return *message;
}

// The connection, shared by the benchmark threads.
AMQPConnection* SharedConnection() {
  static WaitGroup wg;
  static std::shared_ptr<AMQPConnection> conn = [] {
    Config config;
    config.Url = BrokerUrl();
    auto c = NewAMQPConnection(Context::Background(), wg, config);
    return c ? *c : nullptr;
  }();
  return conn.get();
}

void BM_Connection(benchmark::State& state) {
  AMQPConnection* conn = SharedConnection();
  if (conn == nullptr || conn->IsOperational()) {
    state.SkipWithError("no broker: run bench/amqp/run");
    return;
  }
  const proton::message message = Measurements();
  SenderOptions options{"xel-plo-dorn-measurements",
                        TerminusDurability::UnsettledState,
                        TerminusDurability::UnsettledState,
                        {}};
  std::vector<proton::message> batch;
  for (auto _ : state) {
    // The connection takes its message (the service builds one per send): copies are made
    // outside the measured time, as the raw senders send the one message as it is.
    state.PauseTiming();
    batch.assign(kBatch, message);
    state.ResumeTiming();
    for (auto& m : batch) {
      if (conn->SendWithOpts(Context::Background(), "xel-plo-dorn-measurements", kAddress,
                             std::move(m), options)) {
        state.SkipWithError("send failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Connection)->Name("Connection/window:1")->UseRealTime();
BENCHMARK(BM_Connection)->Name("Connection/window:4")->Threads(4)->UseRealTime();

// The minimal Proton sender: one connection and link, the next message leaves when one settles.
class RawSender : public proton::messaging_handler {
 public:
  RawSender(std::string url, proton::message message)
      : url_(std::move(url)), message_(std::move(message)), container_(*this) {
    container_.auto_stop(false);
    thread_ = std::jthread([this] { container_.run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [this] { return queue_ != nullptr || failed_; });
  }
  ~RawSender() override {
    container_.stop();
    thread_.join();
  }
  bool Ready() {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr && !failed_;
  }
  // From any thread: one message through the work_queue, waiting for its acceptance.
  bool SendBlocking() {
    std::promise<bool> accepted;
    std::future<bool> result = accepted.get_future();
    auto pending = std::make_shared<std::promise<bool>>(std::move(accepted));
    queue_->add([this, pending] { waiting_.emplace(sender_.send(message_), std::move(*pending)); });
    return result.get();
  }
  // Sends n messages with at most window unsettled; returns once all are accepted.
  bool Run(int n, int window) {
    {
      std::lock_guard lock(mutex_);
      done_ = false;
    }
    queue_->add([this, n, window] {
      toSend_ = n;
      toSettle_ = n;
      for (int i = 0; i < window && toSend_ > 0; ++i, --toSend_) sender_.send(message_);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_ || failed_; });
    return !failed_;
  }

 private:
  void on_container_start(proton::container& c) override {
    c.connect(url_, proton::connection_options().sasl_enabled(false));
  }
  void on_connection_open(proton::connection& c) override {
    proton::sender_options options;
    c.open_sender(kAddress, options);
  }
  void on_sender_open(proton::sender& s) override {
    sender_ = s;
    std::lock_guard lock(mutex_);
    queue_ = &s.work_queue();
    changed_.notify_all();
  }
  void on_tracker_accept(proton::tracker& t) override {
    if (auto it = waiting_.find(t); it != waiting_.end()) {
      it->second.set_value(true);
      waiting_.erase(it);
      return;
    }
    if (toSend_ > 0) {
      --toSend_;
      sender_.send(message_);
    }
    if (--toSettle_ == 0) {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
  }
  void on_tracker_reject(proton::tracker&) override { Fail(); }
  void on_tracker_release(proton::tracker&) override { Fail(); }
  void on_transport_error(proton::transport&) override { Fail(); }
  void on_connection_error(proton::connection&) override { Fail(); }
  void on_session_error(proton::session&) override { Fail(); }
  void on_sender_error(proton::sender&) override { Fail(); }
  void on_error(const proton::error_condition&) override { Fail(); }
  void Fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

  const std::string url_;
  const proton::message message_;
  proton::container container_;
  proton::sender sender_;  // container thread only
  int toSend_ = 0;         // container thread only
  int toSettle_ = 0;       // container thread only
  // Blocking sends waiting for their acceptance; container thread only.
  std::map<proton::tracker, std::promise<bool>> waiting_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  proton::work_queue* queue_ = nullptr;
  bool done_ = false;
  bool failed_ = false;
  std::jthread thread_;
};

void BM_RawProton(benchmark::State& state) {
  static RawSender raw(BrokerUrl(), Measurements());
  if (!raw.Ready()) {
    state.SkipWithError("no broker: run bench/amqp/run");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!raw.Run(kBatch, window)) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawProton)->Name("RawProton/window")->Arg(1)->Arg(4)->UseRealTime();

void BM_RawProtonBlocking(benchmark::State& state) {
  static RawSender raw(BrokerUrl(), Measurements());
  if (!raw.Ready()) {
    state.SkipWithError("no broker: run bench/amqp/run");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!raw.SendBlocking()) {
        state.SkipWithError("send failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawProtonBlocking)->Name("RawProtonBlocking/window:1")->UseRealTime();
BENCHMARK(BM_RawProtonBlocking)->Name("RawProtonBlocking/window:4")->Threads(4)->UseRealTime();

}  // namespace
}  // namespace plo::amqp
