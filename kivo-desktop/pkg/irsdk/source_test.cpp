// The sim's mapping opened by its own names, in this run's namespace.
#include "pkg/irsdk/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "pkg/shm/memory.h"
#include "pkg/shm/names.h"
#include "pkg/shm/testing/other_user.h"

namespace kivo::irsdk {
namespace {

using namespace std::chrono_literals;

std::string MappingFile() { return shm::testing::MappingFile(shm::PosixName(kMemMapName).value()); }
std::string EventFile() { return shm::testing::SemaphoreFile(shm::PosixName(kDataValidEventName).value()); }

// Removes what a case left at the names, on every path.
struct Names {
  Names() { Remove(); }
  ~Names() { Remove(); }
  static void Remove() {
    unlink(MappingFile().c_str());
    unlink(EventFile().c_str());
  }
};

// A FIFO at the mapping's name would hold a plain read-only open until
// someone wrote to it, and with it the game handler's thread: the open
// returns at once and refuses it. One at the event's name leaves the mapping
// usable without its event.
TEST(OpenSharedMemory, AFifoAtTheNamesIsRefusedWithoutWaiting) {
  ASSERT_FALSE(shm::SimNamespace().empty()) << "the test must not touch the sim's real names";
  struct Case {
    const char* name;
    bool others;  // planted by the other user, else our own mode 0600 FIFO
    bool at_event;
  };
  const Case cases[] = {
      {"another user's FIFO at the mapping", true, false},
      {"our own FIFO at the mapping", false, false},
      {"another user's FIFO at the event", true, true},
  };
  for (const Case& c : cases) {
    Names names;
    const std::string fifo = c.at_event ? EventFile() : MappingFile();
    if (c.others) {
      ASSERT_TRUE(shm::testing::PlantFifoAsOtherUser(fifo)) << c.name;
    } else {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << c.name;
    }
    std::optional<shm::Memory> mapping;
    if (c.at_event) mapping = shm::Memory::Open(kMemMapName, 4096).value();
    Result<std::shared_ptr<Source>> opened = Fail("not opened");
    ASSERT_TRUE(shm::testing::ReturnsPromptly([&] { opened = OpenSharedMemory(); }, shm::testing::WriterOf(fifo)))
        << c.name;
    if (c.at_event) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
      EXPECT_FALSE((*opened)->WaitForData(10ms)) << c.name;
      EXPECT_EQ((*opened)->Bytes().size(), 4096u) << c.name;
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(Is(opened.error(), shm::kNotPrivate)) << c.name << ": " << opened.error().message();
    EXPECT_NE(opened.error().message().find("is not a plain object"), std::string::npos) << opened.error().message();
  }
}

}  // namespace
}  // namespace kivo::irsdk
