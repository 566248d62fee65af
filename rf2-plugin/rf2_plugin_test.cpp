// The plug-in's callbacks driven as the game drives them, in this process,
// its buffers read back through the desktop program's reader.
#include "rf2_plugin.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "pkg/rf2sdk/rf2sdk.h"
#include "pkg/shm/event.h"
#include "pkg/shm/names.h"
#include "pkg/shm/testing/other_user.h"
#include "tools/fake-lmu/testing/fake_lmu_process.h"

namespace rf2plugin {
namespace {

using kivo::rf2sdk::Rf2Sdk;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::fakelmu::testing::RemoveBufferNames();
    plugin.Startup(0);
    ASSERT_TRUE(sdk.Open());
  }
  void TearDown() override {
    sdk.Close();
    plugin.Shutdown();
    kivo::fakelmu::testing::RemoveBufferNames();
  }

  void Scoring(int vehicles) {
    std::vector<rf2::VehicleScoringInfoV01> cars(static_cast<std::size_t>(std::max(vehicles, 1)));
    for (std::size_t i = 0; i < cars.size(); ++i) cars[i].Id = static_cast<std::int32_t>(i);
    rf2::ScoringInfoV01 info{};
    info.NumVehicles = vehicles;
    info.Vehicle = cars.data();
    plugin.UpdateScoring(info);
  }
  void Telemetry(std::int32_t id, double t) {
    rf2::TelemInfoV01 info{};
    info.Id = id;
    info.ElapsedTime = t;
    plugin.UpdateTelemetry(info);
  }
  // The published frame's vehicle ids, or nothing while a frame is being assembled.
  std::optional<std::vector<std::int32_t>> Published() {
    auto frame = sdk.GetTelemetryData();
    if (!frame) return std::nullopt;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < frame->Data->NumVehicles; ++i) ids.push_back(frame->Data->VehicleTelemetry[i].Id);
    return ids;
  }

  RF2Plugin plugin;
  Rf2Sdk sdk{{.logger = nullptr, .retry_sleep = [] {}}};
};

std::vector<std::int32_t> Ids(int from, int to) {
  std::vector<std::int32_t> ids;
  for (int i = from; i < to; ++i) ids.push_back(i);
  return ids;
}

TEST_F(PluginTest, FrameIsPublishedWhenTheScoringsVehiclesHaveAllArrived) {
  Scoring(20);
  for (int i = 0; i < 19; ++i) {
    Telemetry(i, 10.0 + 0.0001 * i);
    EXPECT_FALSE(Published()) << i;
  }
  Telemetry(19, 10.002);
  EXPECT_EQ(Published(), Ids(0, 20));
  auto header = sdk.GetTelemetryData()->Header;
  EXPECT_EQ(header.BytesUpdatedHint, 8 + 1888 * 20);
  auto scoring = sdk.GetScoringData();
  ASSERT_TRUE(scoring);
  EXPECT_EQ(scoring->Header.BytesUpdatedHint, 552 + 584 * 20);
}

TEST_F(PluginTest, RepeatedVehiclePublishesWhatWasSeenAndDropsTheRestOfTheStep) {
  Scoring(20);
  Telemetry(0, 5);
  Telemetry(1, 5);
  Telemetry(0, 5.001);  // again before the frame is complete
  EXPECT_EQ(Published(), Ids(0, 2));
  Telemetry(2, 5.002);  // same step: dropped
  EXPECT_EQ(Published(), Ids(0, 2));
  Telemetry(0, 5.02);  // the next step starts a new frame
  EXPECT_FALSE(Published());
}

TEST_F(PluginTest, IdsThatShareAKeyModulo512EndTheFrame) {
  Scoring(20);
  Telemetry(3, 1);
  Telemetry(515, 1);
  EXPECT_EQ(Published(), std::vector<std::int32_t>{3});
}

TEST_F(PluginTest, MoreThan128VehiclesStartANewFrameAtThe129th) {
  Scoring(200);
  const std::uint32_t before = sdk.GetTelemetryData()->Header.VersionUpdateBegin;
  for (int i = 0; i < 128; ++i) Telemetry(i, 2);
  EXPECT_FALSE(Published());  // 200 are expected
  Telemetry(128, 2);
  EXPECT_FALSE(Published());  // the 128 went out, the 129th began the next frame
  plugin.EndSession();
  EXPECT_EQ(Published(), std::vector<std::int32_t>{128});
  EXPECT_EQ(sdk.GetTelemetryData()->Header.VersionUpdateBegin, before + 2);
}

TEST_F(PluginTest, SessionStartClearsBothBuffers) {
  Scoring(2);
  Telemetry(0, 1);
  Telemetry(1, 1);
  ASSERT_EQ(Published(), Ids(0, 2));
  plugin.StartSession();
  EXPECT_EQ(Published(), std::vector<std::int32_t>{});
  auto scoring = sdk.GetScoringData();
  ASSERT_TRUE(scoring);
  EXPECT_EQ(scoring->Data->ScoringInfo.NumVehicles, 0);
  EXPECT_EQ(scoring->Header.VersionUpdateBegin, scoring->Header.VersionUpdateEnd);
}

TEST(PluginOptions, CustomVariablesAsTheGameAsksForThem) {
  RF2Plugin plugin;
  rf2::CustomVariableV01 var{};
  ASSERT_TRUE(plugin.GetCustomVariable(0, var));
  EXPECT_STREQ(var.Caption, " Enabled");
  EXPECT_EQ(var.NumSettings, 2);
  EXPECT_EQ(var.CurrentSetting, 1);
  ASSERT_TRUE(plugin.GetCustomVariable(1, var));
  EXPECT_STREQ(var.Caption, "DedicatedServerMapGlobally");
  EXPECT_EQ(var.CurrentSetting, 0);
  EXPECT_FALSE(plugin.GetCustomVariable(2, var));
  rf2::CustomSettingV01 setting{};
  plugin.GetCustomVariableSetting(var, 0, setting);
  EXPECT_STREQ(setting.Name, "False");
  plugin.GetCustomVariableSetting(var, 1, setting);
  EXPECT_STREQ(setting.Name, "True");
  std::strcpy(var.Caption, "dedicatedservermapglobally");
  var.CurrentSetting = 1;
  plugin.AccessCustomVariable(var);
  EXPECT_TRUE(mapGlobally);
  var.CurrentSetting = 0;
  plugin.AccessCustomVariable(var);
  EXPECT_FALSE(mapGlobally);
  rf2::CustomVariableV01 other{};
  std::strcpy(other.Caption, "Other");
  rf2::CustomSettingV01 untouched{};
  plugin.GetCustomVariableSetting(other, 0, untouched);
  EXPECT_STREQ(untouched.Name, "");
}

TEST(PluginNames, DedicatedServersNameTheirBuffersAfterTheProcess) {
  struct Case {
    const char* exe;
    bool global;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\Games\\Le Mans Ultimate\\Le Mans Ultimate.exe", true, "$kivoRf2MM_Scoring$"},
      {"C:\\Server\\Le Mans Ultimate Dedicated.exe", false, "$kivoRf2MM_Scoring$4242"},
      {"C:\\Server\\Le Mans Ultimate Dedicated.exe", true, "Global\\$kivoRf2MM_Scoring$4242"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(ObjectName("$kivoRf2MM_Scoring$", c.exe, 4242, c.global).text, c.name) << c.exe;
}

// The world-accessible variant can be read by every local account (as the
// security descriptor the game's dedicated server gets) but written by its
// owner alone, the plain one is the user's alone; both land where the
// desktop program's names lead.
TEST(PluginNames, GlobalObjectsAreWorldReadableAndFoundByTheReadersNames) {
  for (const bool global : {false, true}) {
    const std::string mapping = std::string(global ? "Global\\" : "") + "$kivoRf2Test$";
    const std::string event = std::string(global ? "Global\\" : "") + "$kivoRf2TestReady$";
    NamedBuffer buffer;
    ASSERT_TRUE(CreateNamedBuffer(mapping.c_str(), event.c_str(), 4096, global, buffer));
    EXPECT_EQ(kivo::shm::MappingExists(mapping), true) << mapping;
    EXPECT_TRUE(kivo::shm::NamedEvent::Open(event)) << event;
    struct stat st {};
    ASSERT_EQ(stat((std::string("/dev/shm") + buffer.mappingName.text).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, global ? 0644u : 0600u) << mapping;
    ReleaseNamedBuffer(buffer);
    EXPECT_EQ(kivo::shm::MappingExists(mapping), false) << mapping;
  }
}

// Buffers another local user planted before the game started are refused,
// never adopted or changed; this user's own private ones of an earlier run
// are used again.
TEST(PluginNames, BuffersAnotherUserPlantedAreRefused) {
  const std::string stem = "$kivoRf2Planted" + std::to_string(getpid());
  const std::string mapping = stem + "$", event = stem + "Ready$";
  const std::string mapping_file = kivo::shm::testing::MappingFile(kivo::shm::PosixName(mapping).value());
  const std::string event_file = kivo::shm::testing::SemaphoreFile(kivo::shm::PosixName(event).value());
  ASSERT_TRUE(kivo::shm::testing::PlantAsOtherUser({{mapping_file, 4096}, {event_file, sizeof(sem_t)}}));
  NamedBuffer buffer;
  EXPECT_FALSE(CreateNamedBuffer(mapping.c_str(), event.c_str(), 8192, false, buffer));
  EXPECT_EQ(buffer.view, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(mapping_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_uid, kivo::shm::testing::OtherUid());
  unlink(mapping_file.c_str());
  // The mapping is free now, the event still planted.
  EXPECT_FALSE(CreateNamedBuffer(mapping.c_str(), event.c_str(), 8192, false, buffer));
  EXPECT_FALSE(kivo::shm::MappingExists(mapping).value_or(true));
  unlink(event_file.c_str());

  ASSERT_TRUE(CreateNamedBuffer(mapping.c_str(), event.c_str(), 8192, false, buffer));
  NamedBuffer again;
  ASSERT_TRUE(CreateNamedBuffer(mapping.c_str(), event.c_str(), 8192, false, again));
  static_cast<char*>(buffer.view)[100] = 'k';
  EXPECT_EQ(static_cast<const char*>(again.view)[100], 'k');
  ReleaseNamedBuffer(again);
  ReleaseNamedBuffer(buffer);
}

// A world-readable buffer an earlier run left can be opened by anyone and
// held exclusively (here through a descriptor of the test's own, as another
// user's would be): the game starting then neither waits for the lock, which
// would hang its start-up, nor takes the buffer. Let go, it is used again.
TEST(PluginNames, ALeftBufferHeldExclusivelyIsNotWaitedFor) {
  const std::string stem = "Global\\$kivoRf2Held" + std::to_string(getpid());
  const std::string mapping = stem + "$", event = stem + "Ready$";
  const std::string posix = kivo::shm::PosixName(mapping).value();
  // The descriptor and the names go on every path, whatever the plug-in made of them.
  struct Left {
    int fd;
    std::string mapping, event;
    ~Left() {
      if (fd >= 0) close(fd);
      shm_unlink(mapping.c_str());
      sem_unlink(event.c_str());
    }
  } left{shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644), posix,
         kivo::shm::PosixName(event).value()};
  ASSERT_GE(left.fd, 0);
  ASSERT_EQ(fchmod(left.fd, 0644), 0);
  ASSERT_EQ(flock(left.fd, LOCK_EX), 0);
  NamedBuffer buffer;
  bool created = true;
  EXPECT_TRUE(kivo::shm::testing::ReturnsPromptly(
      [&] { created = CreateNamedBuffer(mapping.c_str(), event.c_str(), 4096, true, buffer); },
      [&] { flock(left.fd, LOCK_UN); }));
  EXPECT_FALSE(created);
  EXPECT_EQ(buffer.view, nullptr);
  ReleaseNamedBuffer(buffer);
  flock(left.fd, LOCK_UN);
  EXPECT_TRUE(CreateNamedBuffer(mapping.c_str(), event.c_str(), 4096, true, buffer));
  ReleaseNamedBuffer(buffer);
}

}  // namespace
}  // namespace rf2plugin
