/*
 * Runs the status probe against local one-answer servers, then connects an IRSDK to mappings the
 * tests create themselves. The first two tests cover the 4096-byte limit, error statuses and the
 * time limit. The connection tests copy a LiveImage into a shared mapping, publish samples through
 * its writer and read them back through the reader. Their setup order matters: the mapping must
 * exist before Connect, and an event is set only after its sample is published.
 */
#include "pkg/irsdk/sim_status.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "pkg/irsdk/irsdk.h"
#include "pkg/irsdk/test_http.h"
#include "pkg/irsdk/test_image.h"
#include "pkg/shm/event.h"
#include "pkg/shm/memory.h"
#include "pkg/shm/names.h"
#include "pkg/shm/testing/other_user.h"

namespace kivo::irsdk {
namespace {

using testing::Ok;
using testing::StatusServer;

// Ample for a loopback answer; the silent-server case passes a shorter limit of its own because it
// has to run out.
constexpr auto kLimit = std::chrono::milliseconds(1000);

TEST(CheckSimStatus, RunningOnlyWithinTheFirst4096Bytes) {
  StatusServer running(Ok("status:ok\nrunning:1\n"));
  EXPECT_TRUE(CheckSimStatus(running.url(), kLimit).value());
  EXPECT_EQ(running.lastRequest(), "GET /get_sim_status?object=simStatus HTTP/1.1");

  StatusServer stopped(Ok("running:0\n"));
  EXPECT_FALSE(CheckSimStatus(stopped.url(), kLimit).value());

  // The 4096 filler bytes use up the whole limit, so the match starts at byte 4097 and must not be
  // seen.
  StatusServer late(Ok(std::string(4096, 'x') + "running:1"));
  EXPECT_FALSE(CheckSimStatus(late.url(), kLimit).value());
  // 4087 + 9 = 4096, so the match ends exactly on the last byte read; the 5000 bytes after it show
  // that a longer answer is no error.
  StatusServer edge(Ok(std::string(4087, 'x') + "running:1" + std::string(5000, 'y')));
  EXPECT_TRUE(CheckSimStatus(edge.url(), kLimit).value());
  StatusServer split(Ok(std::string(4088, 'x') + "running:1"));  // the digit is byte 4097
  EXPECT_FALSE(CheckSimStatus(split.url(), kLimit).value());
}

TEST(CheckSimStatus, OtherStatusesAndSilenceAreErrors) {
  StatusServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto notFound = CheckSimStatus(missing.url(), kLimit);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().message(), "irsdk: sim status returned 404 Not Found");

  // This server takes the request and never answers, so only the time limit can end the call.
  StatusServer silent("", true);
  auto timedOut = CheckSimStatus(silent.url(), std::chrono::milliseconds(100));
  ASSERT_FALSE(timedOut.has_value());
  // Only part of the message is matched, because the rest is worded by the HTTP client.
  EXPECT_NE(timedOut.error().message().find("timed out"), std::string::npos) << timedOut.error().message();
}

// The process id keeps test processes running side by side apart, and the counter keeps calls
// within one process apart, so two calls with the same stem still differ.
std::string UniqueName(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("Local\\kivo-irsdk-{}-{}-{}", stem, getpid(), n++);
}

// The shared-memory opener against a mapping and event this test creates.
TEST(ConnectSharedMemory, ProbeDecidesAndTheLiveViewFollowsTheWriter) {
  std::string map = UniqueName("map"), ev = UniqueName("event");
  testing::LiveImage model;
  auto mem = shm::Memory::Open(map, static_cast<std::int32_t>(model.bytes.size()));
  ASSERT_TRUE(mem.has_value());
  auto event = shm::NamedEvent::Create(ev);
  ASSERT_TRUE(event.has_value());
  // The writer must publish into this span over the shared pages. Publishing into model.bytes
  // would change only the private copy, which the reader never maps.
  std::span<std::uint8_t> image(static_cast<std::uint8_t*>(mem->GetPointer()), model.bytes.size());
  std::memcpy(image.data(), model.bytes.data(), image.size());
  const ImageWriter& writer = model.writer();
  writer.Publish(image, testing::Sample{.time = 1}.Bytes(), 1);
  // Two samples are published so that the read below shows the newer one being chosen: SessionTime
  // must be 2, not 1.
  writer.Publish(image, testing::Sample{.time = 2}.Bytes(), 2);

  StatusServer notRunning(Ok("running:0"));
  auto sdk = IRSDK::New({WithMemoryNames(map, ev), WithSimStatusURL(notRunning.url())});
  // The image is complete and holds samples, so this refusal comes from the status answer alone.
  auto refused = sdk->Connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "irsdk: iRacing sim is not running");

  StatusServer broken("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  sdk = IRSDK::New({WithMemoryNames(map, ev), WithSimStatusURL(broken.url())});
  auto failed = sdk->Connect();
  ASSERT_FALSE(failed.has_value());
  // A failed probe keeps the kSimNotRunning identity, so callers can test for it with Is, while
  // the cause is appended to the message.
  EXPECT_TRUE(Is(failed.error(), kSimNotRunning));
  EXPECT_EQ(failed.error().message(),
            "irsdk: iRacing sim is not running: irsdk: sim status returned 500 Internal Server Error");

  StatusServer running(Ok("running:1"));
  sdk = IRSDK::New({WithMemoryNames(map, ev), WithSimStatusURL(running.url())});
  ASSERT_TRUE(sdk->Connect().has_value());
  EXPECT_TRUE(sdk->IsConnected());
  ASSERT_TRUE(sdk->FreezeVarBuffer().has_value());
  EXPECT_EQ(sdk->GetFloat("SessionTime").value(), 2);
  sdk->UnfreezeVarBuffer();

  // The sample goes in before the event is set, so a reader woken by the event finds the new data
  // already there.
  writer.Publish(image, testing::Sample{.time = 3}.Bytes(), 3);
  ASSERT_TRUE(event->Set().has_value());
  // The event was set before this wait begins and must still count. The ten seconds are only a
  // ceiling that a passing run does not use up.
  EXPECT_TRUE(sdk->WaitForData(std::chrono::seconds(10)));
  ASSERT_TRUE(sdk->FreezeVarBuffer().value());
  EXPECT_EQ(sdk->GetFloat("SessionTime").value(), 3);
  sdk->Close();
}

TEST(ConnectSharedMemory, MissingAndEmptyMappingsAreRefused) {
  std::string map = UniqueName("empty");
  auto sdk = IRSDK::New({WithMemoryNames(map, UniqueName("ev")), WithSimStatusCheck(false)});
  // Nothing has created this name, and opening a mapping for reading does not create it.
  auto missing = sdk->Connect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("irsdk: cannot open file mapping: ")) << missing.error().message();

  std::string posix = shm::PosixName(map).value();
  // O_EXCL makes the test fail rather than pick up an object left at the name. A new object has
  // size 0, and nothing here enlarges it.
  int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  auto empty = sdk->Connect();
  // The name and descriptor are released before the assertions, since a failing ASSERT returns
  // from the test at once.
  shm_unlink(posix.c_str());
  close(fd);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "irsdk: unexpected view size 0");

  // The slash after the prefix makes the name itself invalid, so Connect fails before it tries to
  // open an object.
  auto badName = IRSDK::New({WithMemoryNames("Local\\a/b", "x"), WithSimStatusCheck(false)})->Connect();
  ASSERT_FALSE(badName.has_value());
  EXPECT_TRUE(badName.error().message().starts_with("irsdk: invalid mem map name: "));
}

// A mapping another local user planted is refused; one this user's sim cut
// after the reader attached reads as a detached sim, never as a fault.
TEST(ConnectSharedMemory, AnotherUsersMappingIsRefusedAndACutOneDetaches) {
  testing::LiveImage model;
  const std::string planted = UniqueName("planted");
  const std::string planted_posix = shm::PosixName(planted).value();
  // The planted file has the full size of an image, so its size cannot be the reason for the
  // refusal.
  ASSERT_TRUE(shm::testing::PlantAsOtherUser({{shm::testing::MappingFile(planted_posix), model.bytes.size()}}));
  auto refused = IRSDK::New({WithMemoryNames(planted, UniqueName("ev")), WithSimStatusCheck(false)})->Connect();
  unlink(shm::testing::MappingFile(planted_posix).c_str());
  ASSERT_FALSE(refused.has_value());
  // The error gains an "irsdk" prefix on its way out, yet must still be recognised as kNotPrivate.
  EXPECT_TRUE(Is(refused.error(), shm::kNotPrivate)) << refused.error().message();

  const std::string map = UniqueName("cut");
  auto mem = shm::Memory::Open(map, static_cast<std::int32_t>(model.bytes.size()));
  ASSERT_TRUE(mem.has_value());
  std::span<std::uint8_t> image(static_cast<std::uint8_t*>(mem->GetPointer()), model.bytes.size());
  std::memcpy(image.data(), model.bytes.data(), image.size());
  model.writer().Publish(image, testing::Sample{.time = 1}.Bytes(), 1);
  // No event exists under this second name; Connect must succeed without one.
  auto sdk = IRSDK::New({WithMemoryNames(map, UniqueName("ev")), WithSimStatusCheck(false)});
  ASSERT_TRUE(sdk->Connect().has_value());
  ASSERT_TRUE(sdk->IsConnected());
  // Shows that the value is readable before the cut, so its absence afterwards comes from the cut.
  EXPECT_TRUE(sdk->GetFloat("SessionTime").has_value());
  // Cutting the file to 0 bytes takes the pages from under both views, so `image` must not be
  // touched after this line.
  ASSERT_EQ(truncate(shm::testing::MappingFile(shm::PosixName(map).value()).c_str(), 0), 0);
  EXPECT_FALSE(sdk->IsConnected());
  EXPECT_FALSE(sdk->GetFloat("SessionTime").has_value());
  EXPECT_FALSE(sdk->FreezeVarBuffer().has_value());
  sdk->Close();
}

}  // namespace
}  // namespace kivo::irsdk
