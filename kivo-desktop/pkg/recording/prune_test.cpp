#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/recording/store.h"
#include "pkg/recording/testing/fixture.h"

namespace kivo::recording {
namespace {

using channels::Type;
using testing::Ch;
using testing::FilesUnder;
using testing::Info;
using testing::ScratchDir;
using testing::WriteStint;

constexpr std::int64_t kGiB = 1LL << 30;
constexpr auto kDay = std::chrono::hours(24);
constexpr double kInf = std::numeric_limits<double>::infinity();

Options Limits(base::Duration maxAge, std::int64_t maxBytes, base::Duration keepMaxAge, std::int64_t keepMaxBytes) {
  Options opts;
  opts.MaxAge = maxAge;
  opts.MaxBytes = maxBytes;
  opts.KeepMaxAge = keepMaxAge;
  opts.KeepMaxBytes = keepMaxBytes;
  return opts;
}

class PruneTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> Open(Options opts) {
    opts.Logger = log_;
    opts.Clock = &clock_;
    auto store = Store::Open(dir_.path(), std::move(opts)).value();
    // The fake clock stands still, so after this prune BeginStint starts
    // none of its own: each test prunes when it says so.
    store->Prune();
    return store;
  }
  // A finished stint recorded `age` ago whose file takes `bytes` (sparse).
  StintInfo Add(Store& store, base::Duration age, std::int64_t bytes, std::string session = "s1",
                std::string recordedBy = "") {
    StintInfo info = Info({Ch("speed", Type::kF32)}, session);
    info.RecordedAt = clock_.WallNow() - age;
    info.RecordedBy = recordedBy;
    auto done = WriteStint(store, info, {1, 2});
    if (bytes > 0) std::filesystem::resize_file(Path(store, done), static_cast<std::uintmax_t>(bytes));
    return done;
  }
  std::filesystem::path Path(Store& store, const StintInfo& info) {
    return store.Root() / "iracing" / info.SessionKey / (info.ID + ".rec");
  }
  std::set<std::string> Left(Store& store) {
    std::set<std::string> ids;
    for (const auto& i : store.AllStints()) ids.insert(i.ID);
    return ids;
  }

  ScratchDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<base::CapturingLogger> log_ = std::make_shared<base::CapturingLogger>();
};

TEST_F(PruneTest, MaxAgeWithoutKeepRule) {
  auto store = Open(Limits(30 * kDay, 0, {}, 0));
  auto old = Add(*store, 31 * kDay, 0);
  auto young = Add(*store, 29 * kDay, 0);
  store->Prune();
  EXPECT_EQ(Left(*store), std::set<std::string>{young.ID});
  ASSERT_EQ(store->Stints("iracing", "s1", 0).size(), 1u);
  EXPECT_EQ(store->Stints("iracing", "s1", 0)[0].ID, young.ID);
  EXPECT_FALSE(std::filesystem::exists(Path(*store, old)));
  auto logged = log_->Find("Deleted old recordings");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*base::FindAttr(logged[0], "stints"), 1);
}

// A stint file cut short is still a stint: listed from its header, its
// missing samples an error when read, and deleted when it is too old.
TEST_F(PruneTest, TruncatedStintIsListedAndPruned) {
  auto store = Open(Limits(30 * kDay, 0, {}, 0));
  StintInfo info = Info({Ch("speed", Type::kF32)}, "cut");
  info.RecordedAt = clock_.WallNow() - 31 * kDay;
  auto cut = WriteStint(*store, info, testing::Range(1, 1, 100));
  auto path = Path(*store, cut);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
  Options opts = Limits(30 * kDay, 0, {}, 0);
  opts.Logger = log_;
  opts.Clock = &clock_;
  store = Store::Open(dir_.path(), std::move(opts)).value();

  EXPECT_EQ(Left(*store), std::set<std::string>{cut.ID});
  auto read = store->Read(cut, -kInf, kInf, {"speed"});
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error->message().starts_with(path.string() + ": block at byte ")) << read.error->message();
  EXPECT_EQ(read.value.Times.size(), 64u) << "the intact first block comes with the error";
  EXPECT_TRUE(store->SampleAt("iracing", "cut", 0, 10, {"speed"}).has_value());
  EXPECT_FALSE(store->SampleAt("iracing", "cut", 0, 99, {"speed"}).has_value());

  store->Prune();
  EXPECT_TRUE(Left(*store).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PruneTest, KeepRuleWithinItsAgeLimit) {
  auto store = Open(Limits(30 * kDay, 1, 7 * kDay, 0));
  auto wantedOld = Add(*store, 31 * kDay, 0, "s1", "keep");
  auto wantedYoung = Add(*store, 5 * kDay, 100, "s1", "keep");
  auto unwanted = Add(*store, 1 * kDay, 100);
  std::atomic<int> asked = 0;
  store->SetKeep([&](const StintInfo& info) {
    ++asked;
    return info.RecordedBy == "keep";
  });
  store->Prune();
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Left(*store), std::set<std::string>{wantedYoung.ID});
}

TEST_F(PruneTest, ProtectionBudgetSkipsWhatDoesNotFit) {
  auto store = Open(Limits({}, 1, {}, kGiB));
  // Newest first: 0.6 GiB, 0.6 GiB, 0.3 GiB.
  auto third = Add(*store, 3 * kDay, 3 * kGiB / 10);
  auto second = Add(*store, 2 * kDay, 6 * kGiB / 10);
  auto first = Add(*store, 1 * kDay, 6 * kGiB / 10);
  store->SetKeep([](const StintInfo&) { return true; });
  store->Prune();
  EXPECT_EQ(Left(*store), (std::set<std::string>{first.ID, third.ID}));
}

TEST_F(PruneTest, MaxBytesDeletesOldestUnprotectedUntilUnderLimit) {
  auto store = Open(Limits({}, 5 * kGiB, {}, 0));
  std::vector<StintInfo> stints;
  for (int i = 0; i < 6; ++i) stints.push_back(Add(*store, (10 - i) * kDay, kGiB, "s" + std::to_string(i)));
  // The newest one is protected.
  std::string keep = stints.back().ID;
  store->SetKeep([keep](const StintInfo& info) { return info.ID == keep; });
  store->Prune();
  auto left = Left(*store);
  EXPECT_EQ(left.size(), 5u);
  EXPECT_FALSE(left.contains(stints[0].ID));
}

TEST_F(PruneTest, ProtectedAloneAboveMaxBytes) {
  auto store = Open(Limits({}, kGiB, {}, 0));
  auto p1 = Add(*store, 1 * kDay, kGiB, "s1", "keep");
  auto p2 = Add(*store, 2 * kDay, kGiB, "s1", "keep");
  Add(*store, 3 * kDay, 10);
  Add(*store, 0 * kDay, 10);
  store->SetKeep([](const StintInfo& info) { return info.RecordedBy == "keep"; });
  store->Prune();
  EXPECT_EQ(Left(*store), (std::set<std::string>{p1.ID, p2.ID}));
}

TEST_F(PruneTest, NoLimitsDeleteNothing) {
  auto store = Open(Limits({}, 0, {}, 0));
  Add(*store, 1000 * kDay, 2 * kGiB);
  Add(*store, 0 * kDay, 0);
  store->Prune();
  EXPECT_EQ(Left(*store).size(), 2u);
  EXPECT_FALSE(log_->Has("Deleted old recordings"));
}

// Headers whose RecordedAt is 0 ("no time") or centuries away.
TEST_F(PruneTest, StintsWithoutARealRecordingTime) {
  auto store = Open(Limits(30 * kDay, 0, {}, 0));
  auto kept = Add(*store, 0 * kDay, 0, "s1");
  auto future = Add(*store, 0 * kDay, 0, "s2");
  auto noTime = Add(*store, 0 * kDay, 0, "s3");
  auto past = Add(*store, 0 * kDay, 0, "s4");
  auto setRecordedAt = [&](const StintInfo& info, std::int64_t seconds) {
    std::fstream f(Path(*store, info), std::ios::in | std::ios::out | std::ios::binary);
    // Magic and length, version and patch area, "iracing", "sN", three
    // integers, two empty names, "ibt", no recorder, the upload flag.
    std::size_t at = 12 + 2 + 28 + (2 + 7) + (2 + 2) + 12 + 2 + 2 + (2 + 3) + 2 + 1;
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(&seconds), 8);
  };
  setRecordedAt(noTime, 0);
  setRecordedAt(past, -(1LL << 62));
  setRecordedAt(future, 1LL << 62);
  Options opts = Limits(30 * kDay, 0, {}, 0);
  opts.Clock = &clock_;
  auto fresh = Store::Open(dir_.path(), std::move(opts)).value();
  auto all = fresh->AllStints();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_FALSE(all[0].RecordedAt.has_value());
  EXPECT_EQ(all[1].ID, past.ID);
  EXPECT_EQ(all[3].ID, future.ID);
  fresh->Prune();
  EXPECT_EQ(Left(*fresh), (std::set<std::string>{kept.ID, future.ID}));
}

TEST_F(PruneTest, DeletingTheLastStintRemovesEmptyFolders) {
  auto store = Open(Limits(kDay, 0, {}, 0));
  auto a = Add(*store, 2 * kDay, 0, "s1");
  auto b = Add(*store, 2 * kDay, 0, "s2");
  Add(*store, 0 * kDay, 0, "s2");
  store->Prune();
  EXPECT_FALSE(std::filesystem::exists(store->Root() / "iracing" / "s1"));
  EXPECT_TRUE(std::filesystem::exists(store->Root() / "iracing" / "s2"));

  auto other = Open(Limits(kDay, 0, {}, 0));
  clock_.SetWallTime(clock_.WallNow() + 3 * kDay);
  other->Prune();
  EXPECT_FALSE(std::filesystem::exists(store->Root() / "iracing"));
  EXPECT_TRUE(std::filesystem::exists(store->Root()));
  // Kept to the end so that both stints are there for the prune.
  (void)a;
  (void)b;
}

// A reader that had the stint open loses it cleanly: no reopen, no file
// handle left on the deleted file.
TEST_F(PruneTest, ReadersOfADeletedStint) {
  auto store = Open(Limits(kDay, 0, {}, 0));
  auto old = Add(*store, 2 * kDay, 0);
  ASSERT_TRUE(store->SampleAt("iracing", "s1", 0, 1.1, {"speed"}).has_value());
  auto path = Path(*store, old);
  store->Prune();
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).filename(), path.filename());
  }
  EXPECT_FALSE(store->SampleAt("iracing", "s1", 0, 1.1, {"speed"}).has_value());
  EXPECT_EQ(store->Read(old, -kInf, kInf, {"speed"}).error->message(), "recording: no stint \"" + old.ID + "\"");
}

TEST_F(PruneTest, ConcurrentReadersAndPrune) {
  auto store = Open(Limits(kDay, 0, {}, 0));
  std::vector<StintInfo> stints;
  for (int i = 0; i < 8; ++i) stints.push_back(Add(*store, (i % 2 == 0 ? 2 : 0) * kDay, 0, "s1"));
  std::atomic<bool> stop = false;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int n = 0; n < 200 && !stop; ++n) {
        const auto& st = stints[static_cast<std::size_t>(n + r) % stints.size()];
        // A stint pruned under a reader fails its read: the race is the point.
        (void)store->SampleAt("iracing", "s1", 0, 1.1, {"speed"});
        (void)store->Read(st, -kInf, kInf, {"speed"});
        (void)store->Files(st);
        (void)store->Window("iracing", "s1", 0, 0, 3, {"speed"});
      }
    });
  }
  store->Prune();
  stop = true;
  readers.clear();
  EXPECT_EQ(Left(*store).size(), 4u);
}

// Signals when destroyed, which is when the last store holding it goes.
class WatchedLogger final : public base::Logger {
 public:
  explicit WatchedLogger(std::promise<void>& gone) : gone_(gone) {}
  ~WatchedLogger() override { gone_.set_value(); }
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record&) override {}

 private:
  std::promise<void>& gone_;
};

TEST_F(PruneTest, BeginStintStartsAPruneAnHourApartThatKeepsTheStoreAlive) {
  std::promise<void> gone;
  auto goneFuture = gone.get_future();
  std::promise<void> asked, release;
  auto released = release.get_future().share();
  std::atomic<int> calls = 0;
  {
    Options opts;
    opts.Logger = std::make_shared<WatchedLogger>(gone);
    opts.Clock = &clock_;
    opts.MaxAge = kDay;
    auto store = Store::Open(dir_.path(), std::move(opts)).value();
    Add(*store, 0 * kDay, 0);  // starts the first prune, which finds nothing to ask about
    store->Close();            // waits for it
    store->SetKeep([&](const StintInfo&) {
      if (calls++ == 0) {
        asked.set_value();
        EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
      return false;
    });
    Add(*store, 0 * kDay, 0);  // within the hour: no prune
    EXPECT_EQ(calls, 0);
    clock_.SetWallTime(clock_.WallNow() + std::chrono::minutes(61));
    Add(*store, 0 * kDay, 0);
    EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // Every reference of the test is gone; the running prune holds the store.
  EXPECT_EQ(goneFuture.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(goneFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the prune never let the store go";
  EXPECT_GE(calls, 2);  // the stint begun last may be finished before the prune lists
}

// Close must not return while the prune task is still inside the keep rule:
// held there, Close stays blocked; released, the rule has returned by the
// time Close does.
TEST_F(PruneTest, CloseWaitsForARunningPrune) {
  auto store = Open(Limits(kDay, 0, {}, 0));
  Add(*store, 0 * kDay, 0);
  store->Close();
  std::promise<void> asked, release;
  auto released = release.get_future().share();
  std::atomic<bool> ruleReturned = false;
  std::atomic<int> calls = 0;
  store->SetKeep([&](const StintInfo&) {
    if (calls++ > 0) return false;
    asked.set_value();
    EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ruleReturned = true;
    return false;
  });
  clock_.SetWallTime(clock_.WallNow() + std::chrono::hours(2));
  Add(*store, 0 * kDay, 0);
  EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto closing = std::async(std::launch::async, [&] {
    store->Close();
    return ruleReturned.load();
  });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "Close returned while the prune was running";
  release.set_value();
  EXPECT_TRUE(base::testing::GetWithin(closing, "Close")) << "Close returned before the prune ended";
}

// Prune removes a session folder, and then its sim folder, as soon as they
// are empty, which may fall between BeginStint making the folders and
// creating its file in them. A feeder finishes old stints that a pruner
// deletes at once, while a racer begins and discards stints beside them, in the
// same session and in another one: every stint must begin.
TEST_F(PruneTest, BeginStintSurvivesPruneRemovingItsFolders) {
  auto store = Open(Limits(kDay, 0, {}, 0));
  std::atomic<bool> stop = false;
  std::atomic<int> fed = 0;
  std::atomic<int> raced = 0;
  base::Mutex failuresMu;
  std::vector<std::string> failures;
  auto failed = [&](const Error& err) {
    std::lock_guard lock(failuresMu);
    failures.push_back(err.message());
  };
  auto old = [&](std::string session) {
    StintInfo info = Info({Ch("speed", Type::kF32)}, std::move(session));
    info.RecordedAt = clock_.WallNow() - 2 * kDay;
    return info;
  };
  std::jthread feeder([&] {
    const double row[] = {1};
    while (!stop) {
      auto w = store->BeginStint(old("a"));
      if (!w) {
        failed(w.error());
        continue;
      }
      (void)(*w)->Append(1, row);  // a failed append fails the Close below
      if (auto ok = (*w)->Close(); !ok) failed(ok.error());
      ++fed;
    }
  });
  std::jthread pruner([&] {
    while (!stop) store->Prune();
  });
  std::jthread racer([&] {
    for (int i = 0; !stop; ++i) {
      auto w = store->BeginStint(old(i % 2 == 0 ? "a" : "b"));
      if (!w) failed(w.error());
      ++raced;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (fed < 1000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::jthread* t : {&feeder, &pruner, &racer}) t->join();
  EXPECT_GT(fed, 0);
  EXPECT_GT(raced, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(UploadRules, Table) {
  auto info = [](std::string by, bool allowed, std::vector<std::string> names) {
    StintInfo s;
    s.RecordedBy = std::move(by);
    s.UploadAllowed = allowed;
    for (auto& n : names) s.Channels.push_back({std::move(n), Type::kF64});
    return s;
  };
  struct Case {
    StintInfo stint;
    std::string user;
    bool byRecorder, uploadable;
  } cases[] = {
      {info("A", true, {"latitude", "longitude"}), "A", true, true},
      {info("A", true, {"latitude", "longitude"}), "B", true, false},
      {info("", true, {"latitude", "longitude"}), "", false, false},
      {info("A", true, {"latitude", "longitude"}), "", true, false},
      {info("A", true, {"latitude"}), "A", false, false},
      {info("A", false, {"latitude", "longitude"}), "A", false, false},
      {info("A", true, {"Latitude", "longitude"}), "A", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stint.UploadableByRecorder(), c.byRecorder) << c.stint.RecordedBy << "/" << c.user;
    EXPECT_EQ(c.stint.Uploadable(c.user), c.uploadable) << c.stint.RecordedBy << "/" << c.user;
  }
  EXPECT_TRUE(info("", false, {"latitude"}).HasChannel("latitude"));
  EXPECT_FALSE(info("", false, {"latitude"}).HasChannel("Latitude"));
}

}  // namespace
}  // namespace kivo::recording
