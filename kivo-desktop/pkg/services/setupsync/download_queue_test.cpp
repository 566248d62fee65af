/*
 * Pins down the order in which entries leave the queue and how a blocked Receive ends. The first
 * tests run on one thread, where the held entry makes the order predictable; the last two receive
 * on a worker thread and read its result only after joining it.
 */
#include "pkg/services/setupsync/download_queue.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/bounded_wait.h"

namespace kivo::setupsync {
namespace {

DownloadQueue::Entry File(std::string name) {
  auto file = std::make_shared<FilestoreMetadata>();
  file->FileName = std::move(name);
  return file;
}

std::string Name(const std::optional<DownloadQueue::Entry>& entry) { return entry ? (*entry)->FileName : "<none>"; }

TEST(DownloadQueue, PrependComesAfterTheHeldEntry) {
  DownloadQueue queue;
  for (auto name : {"A", "B", "C"}) queue.Enqueue(File(name));
  // A was held by the first Enqueue, so D goes in front of B and C but not of A.
  queue.Prepend(File("D"));
  Context ctx;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Name(queue.Receive(ctx)));
  EXPECT_EQ(got, (std::vector<std::string>{"A", "D", "B", "C"}));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(DownloadQueue, ClearLetsTheHeldEntryThrough) {
  DownloadQueue queue;
  queue.Enqueue(File("A"));
  queue.Enqueue(File("B"));
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  Context ctx;
  EXPECT_EQ(Name(queue.Receive(ctx)), "A");
  // The queue is now fully drained, so only the ended context can make this Receive return.
  auto [cancel_ctx, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(queue.Receive(cancel_ctx));
}

TEST(DownloadQueue, DequeueBypassesTheHeldEntryAndKeepsDuplicates) {
  DownloadQueue queue;
  EXPECT_FALSE(queue.Dequeue());
  auto a = File("A");
  queue.Enqueue(a);
  queue.Enqueue(a);
  queue.Enqueue(File("B"));
  EXPECT_EQ(Name(queue.Dequeue()), "A");  // the second A; the first is held
  EXPECT_EQ(Name(queue.Dequeue()), "B");
  EXPECT_FALSE(queue.Dequeue());
  Context ctx;
  EXPECT_EQ(Name(queue.Receive(ctx)), "A");
}

TEST(DownloadQueue, ReceiveWaitsForAnEntryFromAnotherThread) {
  DownloadQueue queue;
  auto [ctx, cancel] = WithCancel(Context());
  std::optional<DownloadQueue::Entry> got;
  base::testing::Thread worker([&, ctx = ctx] { got = queue.Receive(ctx); }, cancel);
  queue.Enqueue(File("late"));
  worker.Join("a Receive given an entry");
  EXPECT_EQ(Name(got), "late");
}

TEST(DownloadQueue, ReceiveEndsWhenTheContextIsCanceled) {
  DownloadQueue queue;
  auto [ctx, cancel] = WithCancel(Context());
  // Starts with a value, so the final check proves that Receive returned and overwrote it with
  // nullopt.
  std::optional<DownloadQueue::Entry> got = File("unset");
  base::testing::Thread worker([&, ctx = ctx] { got = queue.Receive(ctx); }, [&] { queue.Enqueue(File("unblock")); });
  cancel();
  worker.Join("a Receive cancelled");
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace kivo::setupsync
