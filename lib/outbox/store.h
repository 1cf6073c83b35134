// The outbox's durable store: AMQP messages kept on disk, in a SQLite database in WAL mode, until
// the broker has accepted them. Stores from any number of threads share one commit and one sync
// (group commit); each stream's messages come back in the order they were stored; the store stays
// within its size; a damaged file is salvaged at open, keeping every intact message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/amqp/sender_options.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/outbox/config.h"

struct sqlite3;

namespace plo::outbox {

// A store that refuses a message for want of room: full under the reject policy, or a disk
// without space.
extern const Error ErrFull;   // "outbox full"
extern const Error ErrStore;  // "outbox store failed"

// The store file's name inside the configured directory.
inline constexpr std::string_view kStoreFileName = "outbox.db";
// At most this many rejected messages are kept aside; the oldest goes first.
inline constexpr int64_t kMaxSetAside = 1000;

// One stored message.
struct Record {
  int64_t Id = 0;      // set when stored; increases with every store, across streams
  std::string Stream;  // the sender link name
  std::string Body;    // the encoded AMQP message, sent as it is
  std::string Address;
  std::optional<amqp::SenderOptions> Options;
  int64_t StoredAtMs = 0;  // Unix time of storing, in milliseconds
  int64_t TTLMs = 0;       // the message's time-to-live when stored; 0: none
  // The numbered stream the message belongs to and its number (amqp::Numbered), kept as the
  // stream's last number with the message; not read back with it. Empty: not numbered.
  std::string NumberStream{};
  int64_t Number = 0;
};

// What is queued for one stream.
struct StreamState {
  int64_t Messages = 0;
  int64_t Bytes = 0;
  int64_t OldestStoredAtMs = 0;  // 0 when empty
};

// What is queued over every stream.
struct Backlog {
  int64_t Messages = 0;
  int64_t OldestStoredAtMs = 0;  // 0 when empty
};

// What the store counted since it was opened.
struct Counts {
  uint64_t Syncs = 0;           // commits that synced the store file
  uint64_t Stored = 0;          // messages stored
  uint64_t DroppedSize = 0;     // dropped by drop_oldest to make room
  uint64_t DroppedDamaged = 0;  // found damaged at open or when read
  uint64_t SetAside = 0;        // moved aside after the broker rejected them
};

struct Options {
  std::string Directory;
  int64_t MaxBytes = 0;
  outbox::WhenFull WhenFull = outbox::WhenFull::DropOldest;
};

class Store {
 public:
  // Opens (or creates) the store in options.Directory and starts its committer. A file that is
  // damaged is salvaged: intact messages are kept, the rest is logged; a file that is no
  // database at all is moved aside (suffix ".damaged") and a new one is started. Fails only
  // when no store can be made in the directory at all.
  static Result<std::unique_ptr<Store>> Open(const Options& options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores record (its Id and StoredAtMs are set here) and returns once it is committed and
  // synced, or refused: ErrFull when there is no room under the policy or on the disk, ErrStore
  // for any other failure. A refused message is not stored. queued, when given, is called once
  // the record is queued for a commit, before the wait for it: records queued later get higher
  // Ids. A numbered record's number becomes its stream's last one in the same commit.
  Error Put(Record record, const std::function<void()>& queued = {});
  // The highest number stored for the numbered stream, kept after its messages are gone.
  std::optional<int64_t> LastNumber(std::string_view stream);
  // The stream's first messages with an Id above afterId, at most limit, in order. Damaged rows
  // are removed and skipped.
  Result<std::vector<Record>> Next(std::string_view stream, int64_t afterId, size_t limit);
  // Removes the message once its sending is done; applied with the next commit (not synced
  // before: a message removed but not yet synced may be sent again after a crash).
  void Remove(int64_t id);
  // Moves the message aside (kept for an operator, at most kMaxSetAside), with the reason.
  void SetAside(int64_t id, std::string reason);
  // Waits until every Remove and SetAside called before was tried in a commit.
  void Flush();

  // Every stream that ever had a message in this store file.
  std::vector<std::string> Streams();
  std::map<std::string, StreamState> State();
  // The totals of State, without its scan: the count is kept by the commits, the oldest message
  // is read by its key.
  Backlog Queued();
  Counts Counted() const;
  int64_t QueuedBytes() const { return queuedBytes_.load(); }
  const std::string& Directory() const { return options_.Directory; }

  // Called after every commit that stored something (from the committer thread), with the
  // messages that commit dropped to make room.
  void OnStored(std::function<void(uint64_t droppedForRoom)> callback);

 private:
  struct Pending;
  Store(const Options& options, sqlite3* writer, sqlite3* reader);
  void CommitLoop(std::stop_token stop);
  // False when nothing could be committed (the batch failed, removals and set-asides requeued).
  bool CommitBatch(std::vector<Pending*>& batch, std::vector<int64_t>& removals,
                   std::vector<std::pair<int64_t, std::string>>& asides);
  Error Insert(Pending& pending, int64_t& added);
  bool DropOldest(int64_t& freed);

  const Options options_;
  const int64_t budget_;   // bytes of messages the store takes
  sqlite3* const writer_;  // used by the committer thread only (and Open before it starts)
  sqlite3* const reader_ PLO_PT_GUARDED_BY(readerMutex_);
  Mutex readerMutex_;

  Mutex queueMutex_;
  std::condition_variable_any queued_;
  std::condition_variable_any committed_;
  std::vector<Pending*> pending_ PLO_GUARDED_BY(queueMutex_);
  std::vector<int64_t> removals_ PLO_GUARDED_BY(queueMutex_);
  std::vector<std::pair<int64_t, std::string>> asides_ PLO_GUARDED_BY(queueMutex_);
  // Rounds of the committer that took the queues.
  uint64_t takenRound_ PLO_GUARDED_BY(queueMutex_) = 0;
  uint64_t commitRound_ PLO_GUARDED_BY(queueMutex_) = 0;  // rounds of the committer finished
  std::set<std::string, std::less<>> streams_ PLO_GUARDED_BY(queueMutex_);
  std::function<void(uint64_t)> onStored_ PLO_GUARDED_BY(queueMutex_);

  bool syncedCommits_ = true;  // the writer's synchronous setting is FULL; committer only
  uint64_t batchDropped_ = 0;  // rows dropped for room in the commit under way; committer only
  std::atomic<int64_t> queuedBytes_{0}, queuedMessages_{0};
  std::atomic<uint64_t> syncs_{0}, stored_{0}, droppedSize_{0}, droppedDamaged_{0}, setAside_{0};
  std::jthread committer_;
};

}  // namespace plo::outbox
