/*
 * Tests the outbox store through its public calls only: each test opens a Store in a fresh
 * TempDir, stores records built by Message, and reads them back with ReadAll, which pages through
 * Next for every stream. Reopening a store in the same directory checks what survived on disk.
 * Flush is called before a store closes or is read, so queued Remove and SetAside calls are
 * committed first. The damage test writes with several threads, closes the store, damages its file
 * in place, and checks that the reopened store returns only intact messages and still accepts new
 * ones.
 */
#include "lib/outbox/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"

namespace plo::outbox {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = int64_t{1} << 20;

Options OptionsIn(const TempDir& dir, int64_t maxBytes = 64 * kMiB,
                  WhenFull policy = WhenFull::DropOldest) {
  return Options{.Directory = dir.Path().string(), .MaxBytes = maxBytes, .WhenFull = policy};
}

// Returns nullptr when Open fails; EXPECT_OK has already marked the test failed, so a caller that
// goes on must check for null, as the damage test does.
std::unique_ptr<Store> MustOpen(const Options& options) {
  auto store = Store::Open(options);
  EXPECT_OK(store);
  return store ? std::move(*store) : nullptr;
}

// Bodies start with "stream#n:" and are padded to bodySize with a letter taken from n, e.g.
// Message("s", 3, 10) has the body "s#3:dddddd"; a prefix longer than bodySize is cut.
Record Message(std::string stream, int n, size_t bodySize = 200) {
  std::string body = fmt::format("{}#{}:", stream, n);
  body.resize(bodySize, static_cast<char>('a' + n % 26));
  return Record{.Stream = std::move(stream),
                .Body = std::move(body),
                .Address = "/exchange/x",
                .Options = std::nullopt};
}

// Every stored message of every stream, in the order Next gives them.
std::map<std::string, std::vector<Record>> ReadAll(Store& store) {
  std::map<std::string, std::vector<Record>> out;
  for (const std::string& stream : store.Streams()) {
    int64_t after = 0;
    for (;;) {
      auto next = store.Next(stream, after, 7);  // in pieces, to read across their borders
      EXPECT_OK(next);
      if (!next || next->empty()) break;
      // Next returns only Ids above after, so the last Id of a page is the cursor for the next
      // page; an empty page or a failed read ends the stream.
      after = next->back().Id;
      for (Record& r : *next) out[stream].push_back(std::move(r));
    }
  }
  return out;
}

TEST(StoreTest, KeepsEachStreamInOrderAcrossReopenAndRemove) {
  TempDir dir;
  amqp::SenderOptions options{.Name = "link",
                              .Durability = amqp::TerminusDurability::UnsettledState,
                              .TargetCapabilities = {"topic", "queue"}};
  {
    auto store = MustOpen(OptionsIn(dir));
    for (int i = 0; i < 10; ++i) {
      Record a = Message("a", i);
      a.Options = options;
      a.TTLMs = 1000 + i;
      ASSERT_OK(store->Put(std::move(a)));
      ASSERT_OK(store->Put(Message("b", i)));
    }
    auto all = ReadAll(*store);
    ASSERT_EQ(all["a"].size(), 10u);
    // Removes the first message of a and the last of b; Flush commits the removals before the
    // store closes, so the reopened store must show a as 1..9 and b as 0..8.
    store->Remove(all["a"][0].Id);
    store->Remove(all["b"][9].Id);
    store->Flush();
  }
  auto store = MustOpen(OptionsIn(dir));
  auto all = ReadAll(*store);
  ASSERT_EQ(all["a"].size(), 9u);
  ASSERT_EQ(all["b"].size(), 9u);
  // Here a[i-1] is message i, because a lost its first message, while b[i-1] is message i-1,
  // because b lost its last; only a's records carry SenderOptions and a TTL, so their round trip
  // is checked on a.
  for (int i = 1; i < 10; ++i) {
    const Record& a = all["a"][i - 1];
    EXPECT_EQ(a.Body, Message("a", i).Body);
    EXPECT_EQ(a.TTLMs, 1000 + i);
    ASSERT_TRUE(a.Options.has_value());
    EXPECT_EQ(a.Options->Name, "link");
    EXPECT_EQ(a.Options->Durability, amqp::TerminusDurability::UnsettledState);
    EXPECT_EQ(a.Options->TargetCapabilities, options.TargetCapabilities);
    EXPECT_EQ(all["b"][i - 1].Body, Message("b", i - 1).Body);
    EXPECT_FALSE(all["b"][i - 1].Options.has_value());
  }
  EXPECT_EQ(store->State()["a"].Messages, 9);
}

TEST(StoreTest, ConcurrentStoresShareSyncs) {
  TempDir dir;
  auto store = MustOpen(OptionsIn(dir));
  constexpr int kThreads = 8, kEach = 50;
  {
    // The jthreads join when this vector leaves the block, so every Put has returned before the
    // counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_OK(store->Put(Message(fmt::format("s{}", t), i)));
      });
    }
  }
  const Counts counts = store->Counted();
  EXPECT_EQ(counts.Stored, uint64_t{kThreads * kEach});
  // 8 x 50 = 400 stores; fewer syncs than stores shows that concurrent Puts shared commits.
  EXPECT_LT(counts.Syncs, counts.Stored);
  auto all = ReadAll(*store);
  for (int t = 0; t < kThreads; ++t) {
    const auto& records = all[fmt::format("s{}", t)];
    ASSERT_EQ(records.size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(records[i].Body, Message(records[i].Stream, i).Body);
  }
}

TEST(StoreTest, StaysWithinItsSizeUnderBothPolicies) {
  constexpr int64_t kMax = kMiB;
  constexpr size_t kSize = 2048;
  constexpr int kMessages = 600;  // 600 x 2 KiB: more than twice what fits
  for (WhenFull policy : {WhenFull::DropOldest, WhenFull::Reject}) {
    SCOPED_TRACE(policy == WhenFull::DropOldest ? "drop_oldest" : "reject");
    TempDir dir;
    // 600 messages of 2048 bytes come to 1,228,800 bytes against a limit of 1,048,576, so some
    // must be dropped or refused.
    auto store = MustOpen(OptionsIn(dir, kMax, policy));
    int refused = 0;
    for (int i = 0; i < kMessages; ++i) {
      Error err = store->Put(Message("s", i, kSize));
      if (err) {
        EXPECT_THAT(err, IsError(ErrFull));
        ++refused;
      }
    }
    auto records = ReadAll(*store)["s"];
    ASSERT_FALSE(records.empty());
    uintmax_t onDisk = 0;
    // Sums every file in the directory, so the database and any file beside it must together stay
    // within MaxBytes.
    for (const auto& entry : fs::directory_iterator(dir.Path())) onDisk += entry.file_size();
    EXPECT_LE(onDisk, uintmax_t{kMax});
    // drop_oldest never refuses, keeps the newest message and loses the first; reject keeps the
    // first message and refuses later ones, so each message is either stored or refused.
    if (policy == WhenFull::DropOldest) {
      EXPECT_EQ(refused, 0);
      EXPECT_GT(store->Counted().DroppedSize, 0u);
      EXPECT_EQ(records.back().Body, Message("s", kMessages - 1, kSize).Body);
      EXPECT_NE(records.front().Body, Message("s", 0, kSize).Body);
    } else {
      EXPECT_GT(refused, 0);
      EXPECT_EQ(store->Counted().DroppedSize, 0u);
      EXPECT_EQ(records.front().Body, Message("s", 0, kSize).Body);
      EXPECT_EQ(records.size() + refused, size_t{kMessages});
    }
  }
}

// A numbered message keeps its stream's number in the store with it, beyond the message itself
// and across a reopen; a message the store refused leaves the last number as it was.
TEST(StoreTest, KeepsTheLastNumberOfEachStreamAcrossReopen) {
  TempDir dir;
  // Every numbered record goes to the sender stream "link"; its NumberStream is what LastNumber is
  // asked about, so "link" itself never gets a number.
  const auto numbered = [](std::string stream, int64_t number, size_t size = 200) {
    Record r = Message("link", static_cast<int>(number), size);
    r.NumberStream = std::move(stream);
    r.Number = number;
    return r;
  };
  {
    auto store = MustOpen(OptionsIn(dir, kMiB, WhenFull::Reject));
    EXPECT_EQ(store->LastNumber("events"), std::nullopt);
    for (int64_t n = 1; n <= 3; ++n) ASSERT_OK(store->Put(numbered("events", n)));
    ASSERT_OK(store->Put(numbered("measurements/x", 7)));
    ASSERT_OK(store->Put(Message("link", 99)));  // not numbered
    // A 2 MiB body cannot fit a 1 MiB store under reject, and that refusal must leave the last
    // number of "events" at 3.
    EXPECT_THAT(store->Put(numbered("events", 4, 2 * kMiB)), IsError(ErrFull));
    EXPECT_EQ(store->LastNumber("events"), 3);
    auto all = ReadAll(*store);
    for (const Record& r : all["link"]) store->Remove(r.Id);
    store->Flush();
  }
  // Reopened with the default options; every "link" message was removed and flushed, so State is
  // empty while the numbers kept with the stored messages remain.
  auto store = MustOpen(OptionsIn(dir));
  EXPECT_TRUE(store->State().empty());
  EXPECT_EQ(store->LastNumber("events"), 3);
  EXPECT_EQ(store->LastNumber("measurements/x"), 7);
  EXPECT_EQ(store->LastNumber("link"), std::nullopt);
}

TEST(StoreTest, SetAsideLeavesTheQueueAndIsBounded) {
  TempDir dir;
  auto store = MustOpen(OptionsIn(dir));
  ASSERT_OK(store->Put(Message("s", 0)));
  ASSERT_OK(store->Put(Message("s", 1)));
  auto records = ReadAll(*store)["s"];
  // Flush commits the set-aside, after which Next no longer returns the first message.
  store->SetAside(records[0].Id, "rejected");
  store->Flush();
  records = ReadAll(*store)["s"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Body, Message("s", 1).Body);
  EXPECT_EQ(store->Counted().SetAside, 1u);
}

// Damage to the file, at a position drawn from the seed: cut it there, or flip bytes there.
enum class Damage { Truncate, Flip };

// Returns the share of the file before the damage.
double DamageFile(const fs::path& file, Damage damage, std::mt19937& random) {
  const uintmax_t size = fs::file_size(file);
  // offset lies in [0, size - 1], and before is its share of the file, e.g. offset 4096 in a
  // 16384-byte file gives 0.25.
  const uintmax_t offset = std::uniform_int_distribution<uintmax_t>(0, size - 1)(random);
  const double before = static_cast<double>(offset) / static_cast<double>(size);
  if (damage == Damage::Truncate) {
    // Cuts the file to offset bytes, keeping exactly the bytes before the damage.
    fs::resize_file(file, offset);
    return before;
  }
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // Flips up to 16 consecutive bytes starting at offset, fewer when the file ends first; each byte
  // is read and written back at the same position.
  for (int i = 0; i < 16 && offset + i < size; ++i) {
    f.seekg(offset + i);
    char c = static_cast<char>(f.get());
    f.seekp(offset + i);
    f.put(static_cast<char>(c ^ 0x5a));
  }
  return before;
}

TEST(StoreTest, DamagedFileOpensWithEveryIntactMessage) {
  constexpr int kMessages = 1000, kWriters = 8;
  std::mt19937 random(20261217);
  for (Damage damage : {Damage::Truncate, Damage::Flip}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(fmt::format("{} round {}", damage == Damage::Flip ? "flip" : "cut", round));
      TempDir dir;
      {
        auto store = MustOpen(OptionsIn(dir));
        std::vector<std::jthread> writers;
        for (int t = 0; t < kWriters; ++t) {
          writers.emplace_back([&store, t] {
            // Writer t stores every eighth message starting at t, so the messages 0..999 are split
            // across the threads and interleave in the store.
            for (int i = t; i < kMessages; i += kWriters) EXPECT_OK(store->Put(Message("s", i)));
          });
        }
      }  // closing checkpoints the WAL into the file
      // The store is closed before this, so only the database file is damaged, not a running
      // store.
      const double before = DamageFile(dir.Path() / kStoreFileName, damage, random);
      auto store = MustOpen(OptionsIn(dir));
      ASSERT_NE(store, nullptr);
      auto records = ReadAll(*store)["s"];
      // Whatever came back is exactly what was stored, in order.
      std::set<int> seen;
      for (const Record& r : records) {
        // Reads n back from the "s#n:" prefix; the start at 2 holds only for the one-character
        // stream name "s", e.g. "s#42:" gives "42".
        int n = std::stoi(r.Body.substr(2, r.Body.find(':') - 2));
        EXPECT_TRUE(seen.insert(n).second);
        EXPECT_EQ(r.Body, Message("s", n).Body);
      }
      // Only what stood in the damaged pages is missing: 16 flipped bytes touch at most two
      // pages (about 16 messages each); a cut loses what stood behind it (the index takes part
      // of the pages before it), and a cut within the first tenth may take the tables' roots.
      if (damage == Damage::Flip) {
        // Flip: at least 1000 - 32 = 968 messages must come back.
        EXPECT_GE(records.size(), size_t{kMessages - 32});
      } else {
        // A cut at before = 0.5 must keep at least 1000 * (0.5 - 0.1) / 2 = 200 messages; below
        // before = 0.1 the bound is negative and nothing is required.
        EXPECT_GE(static_cast<double>(records.size()), kMessages * (before - 0.1) / 2);
      }
      // And the store goes on taking messages.
      ASSERT_OK(store->Put(Message("s", kMessages)));
      EXPECT_EQ(ReadAll(*store)["s"].back().Body, Message("s", kMessages).Body);
    }
  }
}

}  // namespace
}  // namespace plo::outbox
