/*
 * Runs NamedEvent on real named semaphores inside one process, where a creator and an opener meet
 * only through a shared name.
 */
#include "pkg/shm/event.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::shm {
namespace {

// The process id separates concurrent runs and the counter separates calls within one.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return fmt::format("Local\\kivo-test-event-{}-{}", getpid(), counter++);
}

TEST(NamedEvent, AutoResetKeepsAtMostOneWakeUp) {
  std::string name = UniqueName();
  auto owner = NamedEvent::Create(name);
  ASSERT_TRUE(owner.has_value());
  auto opener = NamedEvent::Open(name);
  ASSERT_TRUE(opener.has_value());

  ASSERT_TRUE(owner->Set().has_value());
  // The count is already 1, so this Set returns without posting.
  ASSERT_TRUE(owner->Set().has_value());
  EXPECT_TRUE(opener->Wait(std::chrono::milliseconds(0)).value());
  EXPECT_FALSE(opener->Wait(std::chrono::milliseconds(0)).value());
}

TEST(NamedEvent, WaitWakesWhenAnotherThreadSets) {
  std::string name = UniqueName();
  auto owner = NamedEvent::Create(name).value();
  auto opener = NamedEvent::Open(name).value();
  // Declared after owner, so it joins before the semaphore closes; a Set that runs before Wait
  // stays pending.
  std::jthread setter([&] { ASSERT_TRUE(owner.Set().has_value()); });
  EXPECT_TRUE(opener.Wait(std::chrono::seconds(10)).value());
}

TEST(NamedEvent, OpenOfMissingEventIsNotExistAndCreatorUnlinks) {
  std::string name = UniqueName();
  auto missing = NamedEvent::Open(name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), base::kNotFound));
  {
    auto owner = NamedEvent::Create(name);
    ASSERT_TRUE(owner.has_value());
    // This temporary has no unlink name, so closing it leaves the name for owner to remove.
    EXPECT_TRUE(NamedEvent::Open(name).has_value());
  }
  EXPECT_FALSE(NamedEvent::Open(name).has_value());
}

}  // namespace
}  // namespace kivo::shm
