/*
 * Keeps messages durably in an SQLite database in WAL mode. Put queues a Pending and blocks while
 * a single committer thread takes every queued store, removal and set-aside, applies them in one
 * transaction, then marks each store done and wakes its caller. Reads go through a second,
 * query-only connection under readerMutex_. Open checks the file; one that cannot be configured or
 * fails quick_check is moved aside, a fresh file is made, and the readable rows are copied in.
 * Byte and message counts are kept in memory: the constructor's scan sets them and each commit
 * adjusts them by its delta.
 */
#include "lib/outbox/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "lib/outbox/common_internal.h"

namespace plo::outbox {

// StoreError picks ErrFull when SQLite reports SQLITE_FULL, and Insert returns it when the byte
// budget is exceeded, so callers can tell a full outbox from other store failures with Is.
const Error ErrFull = Error::New("outbox full");
const Error ErrStore = Error::New("outbox store failed");

namespace {

using detail::Logger;
using detail::NowMs;

constexpr std::string_view kDamagedSuffix = ".damaged";
// RowSize adds this to every row, so even an empty message counts against the budget.
constexpr int64_t kRowOverhead = 64;  // bytes a row takes beside its texts, as counted
constexpr int kBusyTimeoutMs = 5000;
// Used only to turn byte limits into page counts in Configure.
constexpr int64_t kPageSize = 4096;
// Of the configured size: the messages get a quarter (a row may take up to twice its length in
// pages), the rejected ones an eighth, the WAL an eighth; the database file may take three
// quarters in all, which leaves room for the pages' slack and the index.
constexpr int64_t kMessageShare = 4, kSetAsideShare = 8, kWALShare = 8, kFileShare = 4;
// After an insert fails with SQLITE_FULL, up to this many oldest rows are dropped before the
// single retry.
constexpr int kFullDropBatch = 16;
// The page cache of each connection, in SQLite's unit (negative: KiB): the backlog lives on disk.
constexpr int kCacheSize = -512;
// After a failed commit (a full disk), removals wait this long before they are tried again.
constexpr auto kFailedCommitPause =
    std::chrono::seconds(1);  // rows dropped when the database itself reports full
// ScanRows gives up on a damaged region once its skips have grown past 2 to this power ids.
constexpr int kSalvageMaxSkipExponent = 40;
constexpr int kQuickCheckLinesLogged = 5;
// Separates the fields written by EncodeOptions.
constexpr char kOptionSeparator = '\x1f';
// The SQLite file header: its length, where it holds the page size and the page count.
constexpr size_t kHeaderSize = 100;
constexpr size_t kPageSizeOffset = 16;
constexpr std::streamoff kPageCountOffset = 28;
// FitHeaderToLength leaves the file alone when the header's page size is below kSmallestPageSize.
constexpr uint32_t kSmallestPageSize = 512, kLargestPageSize = 65536;

// AUTOINCREMENT keeps ids rising and never reuses a deleted one, so id order is storage order. The
// (stream, id) index serves Next. The numbers table holds each stream's last number, and rejected
// keeps a set-aside row under its original id with the time and reason.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, stream TEXT NOT NULL, body BLOB NOT NULL,
  address TEXT NOT NULL, options BLOB, stored_at INTEGER NOT NULL, ttl INTEGER NOT NULL,
  size INTEGER NOT NULL, checksum INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS messages_stream ON messages(stream, id);
CREATE TABLE IF NOT EXISTS numbers(stream TEXT PRIMARY KEY, last INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS rejected(
  id INTEGER PRIMARY KEY, stream TEXT, body BLOB, address TEXT, options BLOB, stored_at INTEGER,
  ttl INTEGER, size INTEGER, checksum INTEGER, rejected_at INTEGER, reason TEXT);
)";
// One column list for reads and the insert. ReadRecord reads columns 0 to 7 by position and
// InsertRow binds 1 to 9 with size last, so the order must not change.
#define PLO_OUTBOX_COLUMNS "id, stream, body, address, options, stored_at, ttl, checksum"
constexpr const char* kColumns = PLO_OUTBOX_COLUMNS;
constexpr std::string_view kInsert =
    "INSERT INTO messages(" PLO_OUTBOX_COLUMNS ", size) VALUES(?,?,?,?,?,?,?,?,?)";
#undef PLO_OUTBOX_COLUMNS
// An upsert that keeps the greater number: with last 7 stored, keeping 5 leaves 7, so a stream's
// number never goes back.
constexpr std::string_view kKeepNumber =
    "INSERT INTO numbers(stream, last) VALUES(?, ?) "
    "ON CONFLICT(stream) DO UPDATE SET last = max(last, excluded.last)";

Error StoreError(sqlite3* db, std::string_view step) {
  const Error& sentinel = (sqlite3_errcode(db) == SQLITE_FULL) ? ErrFull : ErrStore;
  return Error::Wrapping(fmt::format("{}: {}: {}", sentinel, step, sqlite3_errmsg(db)), {sentinel});
}

Error CannotOpen(const std::string& path) {
  return Error::Wrapping(fmt::format("{}: cannot open {}", ErrStore, path), {ErrStore});
}

// A prepared statement, finalised when it goes.
class Statement {
 public:
  // A failed prepare leaves stmt_ null: Ok reports it, Step returns SQLITE_ERROR, and finalising
  // null is a no-op in SQLite.
  Statement(sqlite3* db, std::string_view sql) {
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* Get() const { return stmt_; }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may go as soon as Bind
    // returns.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int index, std::string_view blob) {
    sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  }
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Reads any column as bytes, so TEXT and BLOB columns both work; NULL gives an empty string.
  std::string Text(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
  }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

int Exec(sqlite3* db, std::string_view sql) {
  return sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr);
}

// Name, then both durabilities as decimal numbers, then each capability, all joined by the
// separator. Name "s" with durabilities 0 and 2 and capability "c" gives s, 0, 2, c.
std::string EncodeOptions(const amqp::SenderOptions& options) {
  std::string out = options.Name;
  out += kOptionSeparator;
  out += std::to_string(static_cast<uint32_t>(options.Durability));
  out += kOptionSeparator;
  out += std::to_string(static_cast<uint32_t>(options.TargetDurability));
  for (const std::string& capability : options.TargetCapabilities) {
    out += kOptionSeparator;
    out += capability;
  }
  return out;
}

// Splits on the separator. parts always holds at least one element, so parts[0] is safe; a missing
// or empty durability field reads as 0 because "0" is prefixed before stoul.
amqp::SenderOptions DecodeOptions(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(kOptionSeparator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  amqp::SenderOptions options;
  options.Name = parts[0];
  auto durability = [&](size_t i) {
    return static_cast<amqp::TerminusDurability>(i < parts.size() ? std::stoul("0" + parts[i]) : 0);
  };
  options.Durability = durability(1);
  options.TargetDurability = durability(2);
  for (size_t i = 3; i < parts.size(); ++i) options.TargetCapabilities.push_back(parts[i]);
  return options;
}

// FNV-1a over every field that is sent, each closed by a zero byte.
int64_t Checksum(const Record& r, std::string_view options) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    // The closing zero byte keeps field boundaries in the hash, so ("ab", "c") and ("a", "bc")
    // hash differently. The row id is not hashed.
    hash = (hash ^ 0) * 1099511628211ull;
  };
  add(r.Stream);
  add(r.Body);
  add(r.Address);
  add(options);
  // Numbers are hashed as their decimal text.
  add(std::to_string(r.StoredAtMs));
  add(std::to_string(r.TTLMs));
  return static_cast<int64_t>(hash);
}

// Empty when there are no options; InsertRow then binds NULL rather than this text.
std::string OptionsText(const Record& r) { return r.Options ? EncodeOptions(*r.Options) : ""; }

// The bytes counted against the budget: a body of 100 bytes, address of 2, stream of 1 and no
// options count 103 + 64 = 167.
int64_t RowSize(const Record& r, std::string_view options) {
  return static_cast<int64_t>(r.Body.size() + r.Address.size() + r.Stream.size() + options.size()) +
         kRowOverhead;
}

// Reads the record from a statement selecting kColumns; false when its checksum does not match.
bool ReadRecord(const Statement& s, Record& r) {
  r.Id = s.Int(0);
  r.Stream = s.Text(1);
  r.Body = s.Text(2);
  r.Address = s.Text(3);
  std::string options = s.Text(4);
  // A NULL column means no options; any other value is decoded, even an empty one.
  r.Options = s.IsNull(4) ? std::nullopt : std::optional(DecodeOptions(options));
  r.StoredAtMs = s.Int(5);
  r.TTLMs = s.Int(6);
  // The checksum is recomputed from the decoded fields and the raw options text, then compared
  // with the stored column.
  return Checksum(r, options) == s.Int(7);
}

// Inserts r (a new id when r.Id is 0) with s, prepared from kInsert; returns SQLite's code.
int InsertRow(Statement& s, const Record& r, std::string_view options, int64_t size) {
  // Reset so one prepared statement serves many rows, as in Salvage and Insert's retry.
  sqlite3_reset(s.Get());
  // A nonzero id is kept, so salvaged rows keep their ids and their place in id order.
  if (r.Id != 0) {
    s.Bind(1, r.Id);
  } else {
    // NULL lets SQLite assign the next id.
    sqlite3_bind_null(s.Get(), 1);
  }
  s.Bind(2, r.Stream);
  s.BindBlob(3, r.Body);
  s.Bind(4, r.Address);
  if (r.Options) {
    s.BindBlob(5, options);
  } else {
    sqlite3_bind_null(s.Get(), 5);
  }
  s.Bind(6, r.StoredAtMs);
  s.Bind(7, r.TTLMs);
  // Computed from what is written, so a later ReadRecord matches unless the row changed.
  s.Bind(8, Checksum(r, options));
  s.Bind(9, size);
  return s.Step();
}

// Opens read-write, creating the file if needed. On failure SQLite may still hand back a handle,
// so it is closed.
sqlite3* OpenFile(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // Writer and reader share the file; lock conflicts wait up to 5 s instead of failing with
  // SQLITE_BUSY at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// WAL, a sync on every commit, the size limits and the schema. Fails on a file that is no
// database.
Error Configure(sqlite3* db, int64_t maxBytes) {
  // With MaxBytes 16 MiB: max_page_count 16777216 * 3 / 4 / 4096 = 3072 pages, journal_size_limit
  // 2097152 bytes, wal_autocheckpoint max(16, 2097152 / 4096 / 2) = 256 pages.
  const std::string pragmas = fmt::format(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size={}; "
      "PRAGMA max_page_count={}; "
      "PRAGMA journal_size_limit={}; PRAGMA wal_autocheckpoint={};",
      kCacheSize, maxBytes * 3 / kFileShare / kPageSize, maxBytes / kWALShare,
      std::max<int64_t>(16, maxBytes / kWALShare / kPageSize / 2));
  // A file that is not a database fails here, which Open treats like damage.
  if (Exec(db, pragmas) != SQLITE_OK) return StoreError(db, "configure");
  if (Exec(db, kSchema) != SQLITE_OK) return StoreError(db, "schema");
  return {};
}

// The findings of quick_check, empty when the file is sound.
std::vector<std::string> QuickCheck(sqlite3* db) {
  // A sound file yields the single line "ok"; every other line is a finding, and a step error adds
  // SQLite's message.
  Statement s(db, "PRAGMA quick_check");
  std::vector<std::string> findings;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    std::string line = s.Text(0);
    if (line != "ok") findings.push_back(std::move(line));
  }
  if (rc != SQLITE_DONE) findings.push_back(sqlite3_errmsg(db));
  return findings;
}

// Calls visit for every row of messages that can still be read, in id order, skipping over
// rows that cannot. visit gets the row and whether its checksum matched, and its size.
template <typename Visit>
void ScanRows(sqlite3* db, Visit&& visit) {
  // Reads 256 rows at a time, each batch a new statement that resumes after the last id seen.
  const std::string sql =
      fmt::format("SELECT {}, size FROM messages WHERE id > ? ORDER BY id LIMIT 256", kColumns);
  int64_t cursor = 0;
  int skipExponent = 0;
  for (;;) {
    Statement s(db, sql);
    if (!s.Ok()) return;
    s.Bind(1, cursor);
    int rc;
    bool any = false;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Record r;
      bool intact = ReadRecord(s, r);
      cursor = r.Id;
      any = true;
      visit(std::move(r), intact, s.Int(8));
    }
    // A batch that ends cleanly with no rows means the table has been read to its end.
    if (rc == SQLITE_DONE && !any) return;
    if (rc == SQLITE_DONE) {
      skipExponent = 0;
      continue;
    }
    // A damaged page: step over ids, farther each time, until rows can be read again.
    if (skipExponent > kSalvageMaxSkipExponent) return;
    // Skips grow 1, 2, 4 and so on: an error at cursor 100 retries from 101, then 103, then 107. A
    // clean batch resets the growth.
    cursor += int64_t{1} << skipExponent++;
  }
}

// Any earlier damaged copy is removed first. The file, its -wal and its -shm move together so the
// copy Salvage opens keeps its WAL; errors are ignored, so absent companion files are skipped.
void MoveAside(const std::string& path) {
  const std::string aside = path + std::string(kDamagedSuffix);
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(aside + std::string(suffix), ec);
    std::filesystem::rename(path + std::string(suffix), aside + std::string(suffix), ec);
  }
}

// A file cut short names more pages in its header than it holds, and SQLite then refuses it
// whole: the header is made to name the whole pages that are left.
void FitHeaderToLength(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size < kHeaderSize) return;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[kHeaderSize];
  if (!f.read(reinterpret_cast<char*>(header), kHeaderSize)) return;
  // The page size is two big-endian bytes, and a stored value of 1 means 65536.
  uint32_t pageSize = (uint32_t{header[kPageSizeOffset]} << 8) | header[kPageSizeOffset + 1];
  if (pageSize == 1) pageSize = kLargestPageSize;
  if (pageSize < kSmallestPageSize) return;
  // With 4096-byte pages and 10000 bytes on disk, the header is set to 2 pages and the file cut to
  // 8192 bytes, dropping the partial last page.
  const uint32_t pages = static_cast<uint32_t>(size / pageSize);
  unsigned char count[4] = {
      static_cast<unsigned char>(pages >> 24), static_cast<unsigned char>(pages >> 16),
      static_cast<unsigned char>(pages >> 8), static_cast<unsigned char>(pages)};
  f.seekp(kPageCountOffset);
  f.write(reinterpret_cast<const char*>(count), sizeof count);
  f.close();
  std::filesystem::resize_file(path, uintmax_t{pages} * pageSize, ec);
}

// Copies the numbers of the damaged file that can still be read into db.
void SalvageNumbers(sqlite3* damaged, sqlite3* db) {
  // Stops at the first row that cannot be read. kKeepNumber keeps the greater value, so numbers
  // already in db are never lowered.
  Statement read(damaged, "SELECT stream, last FROM numbers");
  Statement keep(db, kKeepNumber);
  while (read.Step() == SQLITE_ROW) {
    sqlite3_reset(keep.Get());
    keep.Bind(1, read.Text(0));
    keep.Bind(2, read.Int(1));
    keep.Step();
  }
}

// Copies every intact row of the damaged file at from into db, and its numbers; returns the rows
// kept and lost.
std::pair<int64_t, int64_t> Salvage(const std::string& from, sqlite3* db) {
  int64_t kept = 0, lost = 0;
  FitHeaderToLength(from);
  sqlite3* damaged = nullptr;
  // Opened without CREATE, so a missing damaged file salvages nothing and gives {0, 0}.
  if (sqlite3_open_v2(from.c_str(), &damaged, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(damaged);
    return {0, 0};
  }
  // All copies share one transaction, so the salvage costs one commit.
  Exec(db, "BEGIN");
  Statement insert(db, kInsert);
  // Rows with a wrong checksum count as lost; rows skipped over inside damaged pages are counted
  // neither way, and a failed insert counts as neither kept nor lost.
  ScanRows(damaged, [&](Record r, bool intact, int64_t size) {
    if (!intact) {
      ++lost;
      return;
    }
    if (InsertRow(insert, r, OptionsText(r), size) == SQLITE_DONE) ++kept;
  });
  SalvageNumbers(damaged, db);
  Exec(db, "COMMIT");
  sqlite3_close(damaged);
  return {kept, lost};
}

}  // namespace

// Lives on Put's stack. The committer holds only a pointer, and Put does not return before done is
// set, so the pointer stays valid.
struct Store::Pending {
  Record record;
  Error result;
  bool done = false;  // guarded by queueMutex_
};

Result<std::unique_ptr<Store>> Store::Open(const Options& options) {
  const std::string path = (std::filesystem::path(options.Directory) / kStoreFileName).string();
  const log::Entry logger = Logger().With("path", path);
  sqlite3* writer = OpenFile(path);
  if (!writer) return Fail(CannotOpen(path));
  Error configured = Configure(writer, options.MaxBytes);
  std::vector<std::string> findings;
  // quick_check runs only on a file that configured.
  if (!configured) findings = QuickCheck(writer);
  if (configured || !findings.empty()) {
    sqlite3_close(writer);
    if (configured) {
      logger.WithError(configured).Error("outbox store cannot be opened, moving it aside");
    } else {
      for (size_t i = 0; i < findings.size() && i < kQuickCheckLinesLogged; ++i) {
        logger.With("finding", findings[i]).Error("outbox store is damaged");
      }
    }
    MoveAside(path);
    writer = OpenFile(path);
    if (!writer) return Fail(CannotOpen(path));
    // The fresh file must configure, or Open fails.
    if (Error err = Configure(writer, options.MaxBytes)) {
      sqlite3_close(writer);
      return Fail(Errorf(err, "{}: {}", err, path));
    }
    auto [kept, lost] = Salvage(path + std::string(kDamagedSuffix), writer);
    logger.With("kept", kept)
        .With("lost", lost)
        .With("damaged_file", path + std::string(kDamagedSuffix))
        .Warn("outbox store salvaged");
  }
  // Reads use a second connection made query-only, so they never write, with its own small page
  // cache.
  sqlite3* reader = OpenFile(path);
  if (!reader) {
    sqlite3_close(writer);
    return Fail(CannotOpen(path));
  }
  Exec(reader, fmt::format("PRAGMA query_only=1; PRAGMA cache_size={};", kCacheSize));
  return std::unique_ptr<Store>(new Store(options, writer, reader));
}

// budget_ is a quarter of MaxBytes: 16 MiB gives 4 MiB of counted row sizes.
Store::Store(const Options& options, sqlite3* writer, sqlite3* reader)
    : options_(options),
      budget_(options.MaxBytes / kMessageShare),
      writer_(writer),
      reader_(reader) {
  // Every row is read once: its checksum checked, its stream and size counted. Unlocked: the
  // committer thread, the only other user of streams_ here, starts at the end.
  std::vector<int64_t> damaged;
  int64_t bytes = 0, messages = 0;
  ScanRows(writer_, [&](Record r, bool intact, int64_t size) PLO_NO_THREAD_SAFETY_ANALYSIS {
    if (!intact) {
      damaged.push_back(r.Id);
      return;
    }
    bytes += size;
    ++messages;
    streams_.insert(std::move(r.Stream));
  });
  // Damaged rows are deleted one at a time, each in its own autocommit.
  for (int64_t id : damaged) {
    Statement s(writer_, "DELETE FROM messages WHERE id = ?");
    s.Bind(1, id);
    s.Step();
  }
  if (!damaged.empty()) {
    Logger().With("rows", damaged.size()).Warn("outbox store rows damaged, dropped");
  }
  // Counts are set before the committer starts, which is why the scan needs no lock.
  droppedDamaged_ = damaged.size();
  queuedBytes_ = bytes;
  queuedMessages_ = messages;
  committer_ = std::jthread([this](std::stop_token stop) { CommitLoop(stop); });
}

Store::~Store() {
  // Stopping wakes the committer's wait. It fails any Put still queued, and it is joined before
  // the connections it uses are closed.
  committer_.request_stop();
  queued_.notify_all();
  if (committer_.joinable()) committer_.join();
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

// The Pending is queued before the callback runs, so its place in the next batch is fixed. The
// callback runs without queueMutex_, then Put waits for the committer to mark the Pending done. An
// empty result means the commit succeeded.
Error Store::Put(Record record, const std::function<void()>& queued) {
  Pending pending{.record = std::move(record), .result = {}};
  MutexLock lock(queueMutex_);
  pending_.push_back(&pending);
  queued_.notify_one();
  if (queued) {
    lock.unlock();
    queued();
    lock.lock();
  }
  committed_.wait(lock, [&pending] { return pending.done; });
  return pending.result;
}

// Reads committed numbers; nullopt when the stream was never numbered.
std::optional<int64_t> Store::LastNumber(std::string_view stream) {
  MutexLock lock(readerMutex_);
  Statement s(reader_, "SELECT last FROM numbers WHERE stream = ?");
  s.Bind(1, stream);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return s.Int(0);
}

// Only queued: the row goes at the next commit, and Flush waits for that.
void Store::Remove(int64_t id) {
  MutexLock lock(queueMutex_);
  removals_.push_back(id);
  queued_.notify_one();
}

void Store::SetAside(int64_t id, std::string reason) {
  MutexLock lock(queueMutex_);
  asides_.emplace_back(id, std::move(reason));
  queued_.notify_one();
}

// With takenRound_ 5 and removals queued, Flush waits for commitRound_ 6. With nothing queued it
// waits for round 5, which may be taken but not yet committed. A round counts as finished even
// when its commit failed and its work was requeued.
void Store::Flush() {
  MutexLock lock(queueMutex_);
  // The round that takes what is queued now, or else the round under way (which may hold them).
  const bool queued = !removals_.empty() || !asides_.empty();
  const uint64_t until = queued ? takenRound_ + 1 : takenRound_;
  committed_.wait(lock, [&]() PLO_REQUIRES(queueMutex_) { return commitRound_ >= until; });
}

// The committer calls this after each round that held stores, outside queueMutex_, with the rows
// dropped for room.
void Store::OnStored(std::function<void(uint64_t)> callback) {
  MutexLock lock(queueMutex_);
  onStored_ = std::move(callback);
}

// Streams found at start and stored since; entries are only ever added.
std::vector<std::string> Store::Streams() {
  MutexLock lock(queueMutex_);
  return {streams_.begin(), streams_.end()};
}

Counts Store::Counted() const {
  return Counts{.Syncs = syncs_.load(),
                .Stored = stored_.load(),
                .DroppedSize = droppedSize_.load(),
                .DroppedDamaged = droppedDamaged_.load(),
                .SetAside = setAside_.load()};
}

// Returns up to limit intact rows after afterId, in id order. Damaged rows are logged, counted,
// queued for removal and left out, so fewer may come back. Remove takes queueMutex_ while
// readerMutex_ is held.
Result<std::vector<Record>> Store::Next(std::string_view stream, int64_t afterId, size_t limit) {
  MutexLock lock(readerMutex_);
  Statement s(reader_, fmt::format("SELECT {} FROM messages WHERE stream = ? AND id > ? ORDER BY "
                                   "id LIMIT ?",
                                   kColumns));
  s.Bind(1, stream);
  s.Bind(2, afterId);
  s.Bind(3, static_cast<int64_t>(limit));
  std::vector<Record> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    Record r;
    if (ReadRecord(s, r)) {
      out.push_back(std::move(r));
      continue;
    }
    Logger().With("id", r.Id).Warn("outbox store row damaged, dropped");
    ++droppedDamaged_;
    Remove(r.Id);
  }
  if (rc != SQLITE_DONE) return Fail(StoreError(reader_, "read"));
  return out;
}

// Reads committed rows, so removals not yet committed still show; Flush first to see them gone.
std::map<std::string, StreamState> Store::State() {
  MutexLock lock(readerMutex_);
  Statement s(reader_,
              "SELECT stream, count(*), sum(size), min(stored_at) FROM messages GROUP BY stream");
  std::map<std::string, StreamState> out;
  while (s.Step() == SQLITE_ROW) {
    out[s.Text(0)] =
        StreamState{.Messages = s.Int(1), .Bytes = s.Int(2), .OldestStoredAtMs = s.Int(3)};
  }
  return out;
}

// The message count comes from memory, the age from the row with the smallest id. OldestStoredAtMs
// keeps its default when the table is empty.
Backlog Store::Queued() {
  Backlog out{.Messages = queuedMessages_.load()};
  MutexLock lock(readerMutex_);
  Statement s(reader_, "SELECT stored_at FROM messages ORDER BY id LIMIT 1");
  if (s.Step() == SQLITE_ROW) out.OldestStoredAtMs = s.Int(0);
  return out;
}

void Store::CommitLoop(std::stop_token stop) {
  bool failed = false;  // the last commit failed: what it requeued waits a pause
  for (;;) {
    std::vector<Pending*> batch;
    std::vector<int64_t> removals;
    std::vector<std::pair<int64_t, std::string>> asides;
    {
      MutexLock lock(queueMutex_);
      const auto anything = [this]() PLO_REQUIRES(queueMutex_) {
        return !pending_.empty() || !removals_.empty() || !asides_.empty();
      };
      // After a failed commit only a new store ends the wait early; otherwise the requeued work
      // waits up to kFailedCommitPause before it is tried again.
      if (failed) {
        queued_.wait_for(lock, stop, kFailedCommitPause,
                         [this]() PLO_REQUIRES(queueMutex_) { return !pending_.empty(); });
      } else {
        queued_.wait(lock, stop, anything);
      }
      if (stop.stop_requested()) {
        // Removals left are redone after the next start (their messages may be sent again).
        for (Pending* p : pending_) {
          p->result = Errorf(ErrStore, "{}: closing", ErrStore);
          p->done = true;
        }
        pending_.clear();
        lock.Unlock();
        committed_.notify_all();
        return;
      }
      // Reached when the pause ran out with nothing queued.
      if (!anything()) continue;
      // Marks the round that takes this batch, which Flush counts on.
      ++takenRound_;
      batch.swap(pending_);
      removals.swap(removals_);
      asides.swap(asides_);
    }
    failed = !CommitBatch(batch, removals, asides);
    // Rows dropped for room are reported only when the commit held.
    const uint64_t dropped = failed ? 0 : batchDropped_;
    std::function<void(uint64_t)> onStored;
    {
      MutexLock lock(queueMutex_);
      for (Pending* p : batch) {
        // Only successful stores add their stream.
        if (!p->result) streams_.insert(p->record.Stream);
        p->done = true;
      }
      ++commitRound_;
      onStored = onStored_;
    }
    committed_.notify_all();
    // Called after waiters are woken and outside the lock.
    if (!batch.empty() && onStored) onStored(dropped);
  }
}

bool Store::CommitBatch(std::vector<Pending*>& batch, std::vector<int64_t>& removals,
                        std::vector<std::pair<int64_t, std::string>>& asides) {
  // On failure every Pending gets the error, and removals and set-asides go back to the queue for
  // the next round.
  auto requeue = [&] {
    MutexLock lock(queueMutex_);
    removals_.insert(removals_.end(), removals.begin(), removals.end());
    asides_.insert(asides_.end(), asides.begin(), asides.end());
  };
  auto failAll = [&](const Error& err) {
    for (Pending* p : batch) p->result = err;
    requeue();
  };
  // Only stores need their commit synced: a commit of removals alone is synced with the next
  // store (a crash before may only send a message again).
  const bool durable = !batch.empty();
  // The synchronous mode changes only when durability differs from the last commit.
  if (durable != syncedCommits_) {
    Exec(writer_, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    syncedCommits_ = durable;
  }
  // IMMEDIATE takes the write lock up front, so the transaction cannot fail later for want of it.
  if (Exec(writer_, "BEGIN IMMEDIATE") != SQLITE_OK) {
    failAll(StoreError(writer_, "begin"));
    return false;
  }
  int64_t delta = 0;
  uint64_t removed = 0, setAside = 0;
  {
    // RETURNING gives the bytes freed. An id already gone returns no row and counts nothing, so a
    // repeated removal does no harm.
    Statement remove(writer_, "DELETE FROM messages WHERE id = ? RETURNING size");
    for (int64_t id : removals) {
      sqlite3_reset(remove.Get());
      remove.Bind(1, id);
      if (remove.Step() == SQLITE_ROW) {
        delta -= remove.Int(0);
        ++removed;
      }
      // Steps to completion before the next reset.
      while (remove.Step() == SQLITE_ROW) {
      }
    }
    // Copies the row with the time and reason; a second set-aside of the same id replaces the
    // first.
    Statement aside(writer_,
                    "INSERT OR REPLACE INTO rejected SELECT id, stream, body, address, options, "
                    "stored_at, ttl, size, checksum, ?, ? FROM messages WHERE id = ?");
    Statement trim(writer_,
                   "DELETE FROM rejected WHERE id NOT IN "
                   "(SELECT id FROM rejected ORDER BY id DESC LIMIT ?) OR id IN (SELECT id FROM "
                   "(SELECT id, sum(size) OVER (ORDER BY id DESC) AS total FROM rejected) "
                   "WHERE total > ?)");
    for (auto& [id, reason] : asides) {
      sqlite3_reset(aside.Get());
      aside.Bind(1, NowMs());
      aside.Bind(2, reason);
      aside.Bind(3, id);
      // A failed copy leaves the message in place. An id no longer in messages copies nothing, and
      // its delete finds no row, so nothing is counted.
      if (aside.Step() != SQLITE_DONE) continue;
      sqlite3_reset(remove.Get());
      remove.Bind(1, id);
      if (remove.Step() == SQLITE_ROW) {
        delta -= remove.Int(0);
        ++setAside;
      }
      while (remove.Step() == SQLITE_ROW) {
      }
    }
    // Trims rejected to the newest kMaxSetAside rows and drops older ones once the running total
    // from newest passes MaxBytes / 8, which is 131072 bytes for a 1 MiB outbox.
    if (!asides.empty()) {
      trim.Bind(1, kMaxSetAside);
      trim.Bind(2, options_.MaxBytes / kSetAsideShare);
      trim.Step();
    }
  }
  uint64_t stored = 0;
  bool rolledBack = false;
  batchDropped_ = 0;
  // Inserts come after the removals, so the bytes those freed are already in delta when room is
  // checked.
  for (Pending* p : batch) {
    p->result = Insert(*p, delta);
    if (!p->result) ++stored;
    // Autocommit back on means SQLite rolled the whole transaction back, so no store in the batch
    // holds.
    if (sqlite3_get_autocommit(writer_)) {  // the database rolled the transaction back
      rolledBack = true;
      break;
    }
  }
  Error commit;
  if (rolledBack) {
    commit = StoreError(writer_, "insert");
  } else if (Exec(writer_, "COMMIT") != SQLITE_OK) {
    commit = StoreError(writer_, "commit");
    Exec(writer_, "ROLLBACK");
  }
  if (commit) {
    failAll(commit);
    return false;
  }
  queuedBytes_ += delta;
  // With 3 stored, 2 removed, 1 set aside and 1 dropped for room, the count changes by 3 - 4 = -1.
  queuedMessages_ +=
      static_cast<int64_t>(stored) - static_cast<int64_t>(removed + setAside + batchDropped_);
  if (durable) syncs_.fetch_add(1);
  stored_.fetch_add(stored);
  droppedSize_.fetch_add(batchDropped_);
  setAside_.fetch_add(setAside);
  return true;
}

// Makes room under the policy, then inserts; delta counts the bytes added and freed. Rows
// dropped to make room are counted in batchDropped_.
Error Store::Insert(Pending& pending, int64_t& delta) {
  Record& r = pending.record;
  // Stamped here, before the checksum is computed in InsertRow.
  r.StoredAtMs = NowMs();
  const std::string options = OptionsText(r);
  const int64_t size = RowSize(r, options);
  // A row larger than the whole budget fails without dropping anything.
  if (size > budget_)
    return Errorf(ErrFull, "{}: message of {} bytes is larger than the outbox", ErrFull, size);
  // With a budget of 262144, 200000 bytes queued and a row of 65600, the total 265600 is over the
  // budget, so the oldest row of any stream goes. Under Reject, or with nothing left to drop, the
  // store fails.
  while (queuedBytes_.load() + delta + size > budget_) {
    if (options_.WhenFull == outbox::WhenFull::Reject || !DropOldest(delta)) {
      return Errorf(ErrFull, "{}: {} bytes queued", ErrFull, queuedBytes_.load() + delta);
    }
  }
  // The number first: should the insert fail, the number is only skipped, never used twice.
  if (!r.NumberStream.empty()) {
    Statement keep(writer_, kKeepNumber);
    keep.Bind(1, r.NumberStream);
    keep.Bind(2, r.Number);
    if (keep.Step() != SQLITE_DONE) return StoreError(writer_, "keep number");
  }
  Statement s(writer_, kInsert);
  // Only a first failure with SQLITE_FULL, while the transaction is still open and the policy is
  // DropOldest, drops up to kFullDropBatch oldest rows and tries once more.
  for (int attempt = 0;; ++attempt) {
    if (InsertRow(s, r, options, size) == SQLITE_DONE) break;
    Error err = StoreError(writer_, "insert");
    bool retry = attempt == 0 && Is(err, ErrFull) && !sqlite3_get_autocommit(writer_) &&
                 options_.WhenFull == outbox::WhenFull::DropOldest;
    for (int i = 0; retry && i < kFullDropBatch; ++i) retry = DropOldest(delta);
    if (!retry) return err;
  }
  r.Id = sqlite3_last_insert_rowid(writer_);
  // delta grows only for a row actually inserted.
  delta += size;
  return {};
}

bool Store::DropOldest(int64_t& delta) {
  // Oldest means smallest id across all streams. It returns false when the table is empty and
  // counts each drop in batchDropped_.
  Statement s(writer_,
              "DELETE FROM messages WHERE id = (SELECT min(id) FROM messages) RETURNING size");
  if (s.Step() != SQLITE_ROW) return false;
  delta -= s.Int(0);
  ++batchDropped_;
  return true;
}

}  // namespace plo::outbox
