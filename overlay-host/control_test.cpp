/*
 * Drives the link over two real pipes, with a message-only window as its receiver. Bytes written
 * to in[1] are framed by the reader thread and posted, and Receiver collects them once the test's
 * own thread dispatches; what the link sends is read back from out[0]. Tests of the thread's life
 * look it up by name under /proc. Reading the output to its end needs the link stopped first,
 * because that closes the writing end.
 */
#include "control.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

using namespace win32;

// The window procedure is a plain function without access to the fixture, so its results are kept
// in globals that SetUp clears.
std::vector<std::string> g_bodies;
int g_closed = 0;

LRESULT Receiver(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PIPE_MESSAGE) {
    // Takes over the string that ReadLoop released when its post succeeded.
    std::unique_ptr<std::string> body(reinterpret_cast<std::string*>(lp));
    g_bodies.push_back(*body);
    return 0;
  }
  if (msg == WM_PIPE_CLOSED) {
    ++g_closed;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The states ("R", "S", ...) of this process's reader threads.
std::vector<std::string> ReaderStates() {
  std::vector<std::string> states;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm, stat;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The thread's name stands in parentheses and may itself hold spaces or brackets, so the
    // search is for the last one. In "12 (host-control) S 1" the state is two characters past it.
    const auto end = stat.rfind(')');
    if (comm == kReaderName && end != std::string::npos && end + 2 < stat.size())
      states.push_back(stat.substr(end + 2, 1));
  }
  return states;
}

// Polls (bounded, generously) without dispatching.
bool Within30s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ControlTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Writing to a pipe without a reader then fails with an error instead of killing the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    g_bodies.clear();
    g_closed = 0;
    WNDCLASSW wc{};
    wc.lpfnWndProc = Receiver;
    wc.lpszClassName = u"ControlTestReceiver";
    RegisterClassW(&wc);
    window = CreateWindowExW(0, u"ControlTestReceiver", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // The link now owns these two ends; the test keeps in[1] and out[0], and sets them to -1 when
    // it closes them early so TearDown does not close them twice.
    link.Adopt(in[0], out[1]);
  }
  void TearDown() override {
    link.Stop();
    for (int fd : {in[1], out[0]})
      if (fd >= 0) close(fd);
    HostTest::TearDown();
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Builds the expected bytes without using Send's code: a 12-byte body starts with 0c 00 00 00.
  static std::string Frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + body;
  }
  // Dispatches until the link reports its end (bounded).
  void RunUntilClosed() {
    MSG msg;
    // The bound counts messages, not time: GetMessageW itself waits until one arrives.
    for (int i = 0; i < 1000 && g_closed == 0 && GetMessageW(&msg, nullptr, 0, 0); ++i) DispatchMessageW(&msg);
  }
  // Returns at end of file, so it would block for as long as the link holds out[1] open.
  std::string ReadAll() {
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
    return data;
  }

  Control link;
  HWND window = nullptr;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

TEST_F(ControlTest, ReadsFramesInOrderUntilEndOfInput) {
  ASSERT_TRUE(link.Start(window));
  // The empty frame in the middle must arrive as an empty string and not be taken for the end of
  // the link.
  Write(Frame("{\"type\":\"a\"}") + Frame("") + Frame("{\"type\":\"b\"}"));
  close(in[1]);
  in[1] = -1;
  RunUntilClosed();
  EXPECT_EQ(g_bodies, (std::vector<std::string>{"{\"type\":\"a\"}", "", "{\"type\":\"b\"}"}));
  EXPECT_EQ(g_closed, 1);
  link.Stop();
  EXPECT_EQ(log.Count("Control: Kivo disconnected"), 1);
}

TEST_F(ControlTest, AFrameThatCannotBePostedIsLostAndReadingGoesOn) {
  // Set before Start so that the reader's first post, the one for "lost", is the one that fails.
  model::FailNext(model::Call::PostMessage, ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(link.Start(window));
  Write(Frame("{\"type\":\"lost\"}") + Frame("{\"type\":\"kept\"}"));
  close(in[1]);
  in[1] = -1;
  RunUntilClosed();
  EXPECT_EQ(g_bodies, (std::vector<std::string>{"{\"type\":\"kept\"}"}));
}

TEST_F(ControlTest, RefusesAnOversizedLength) {
  ASSERT_TRUE(link.Start(window));
  // No body follows and the input stays open, so the refusal rests on the length alone.
  Write(std::string{'\x01', '\x00', '\x00', '\x01'});  // 16 MiB + 1
  RunUntilClosed();
  EXPECT_TRUE(g_bodies.empty());
  EXPECT_TRUE(log.Has("Control: message of 16777217 bytes refused"));
}

TEST_F(ControlTest, StopCancelsThePendingRead) {
  ASSERT_TRUE(link.Start(window));
  Write("\x05\x00");  // half a length
  link.Stop();
  // A cancelled read ends the same way as a closed pipe, so it logs the disconnect too. Stop has
  // joined the thread by now, so the line is already there.
  EXPECT_EQ(log.Count("Control: Kivo disconnected"), 1);
  link.Stop();  // idempotent
}

// Whether the reader waits for a length or inside a frame, Stop and the
// destructor both wake it and join it.
TEST_F(ControlTest, StopAndDestructionEndTheReaderWhileItWaits) {
  struct Case {
    const char* name;
    std::string written;
    bool destroy;
  };
  // The cut frame is 18 bytes, 4 of length and 14 of body. Its first 7 leave the reader holding 3
  // body bytes and waiting for 11 more.
  const Case cases[] = {
      {"stop, waiting for a length", "", false},
      {"stop, inside a frame", Frame("{\"type\":\"cut\"}").substr(0, 7), false},
      {"destructor, waiting for a length", "", true},
      {"destructor, inside a frame", Frame("{\"type\":\"cut\"}").substr(0, 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peerIn[2], peerOut[2];
    ASSERT_EQ(pipe(peerIn), 0);
    ASSERT_EQ(pipe(peerOut), 0);
    // An optional lets the destructor cases destroy the link at a chosen moment through reset.
    std::optional<Control> reader(std::in_place);
    reader->Adopt(peerIn[0], peerOut[1]);
    ASSERT_TRUE(reader->Start(window));
    ASSERT_EQ(write(peerIn[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    // "S" is a sleeping thread. Comparing the whole list also shows that no reader from an earlier
    // case is left.
    EXPECT_TRUE(Within30s([] { return ReaderStates() == std::vector<std::string>{"S"}; })) << "the reader waits";
    // Run on another thread so that a join that never returns shows up as a timed-out wait.
    std::future<void> stopped = std::async(std::launch::async, [&] {
      if (c.destroy)
        reader.reset();
      else
        reader->Stop();
    });
    const bool woke = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The end of input releases a reader the stop did not wake, so a fault fails here rather than hangs.
    close(peerIn[1]);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the reader never ended";
    EXPECT_TRUE(woke) << "the stop woke the reader";
    // Polled because a joined thread's entry in /proc can linger for a moment.
    EXPECT_TRUE(Within30s([] { return ReaderStates().empty(); }));
    close(peerOut[0]);
  }
}

// With no descriptor left for the cancel event the reader is refused: no
// thread runs that nothing could wake, and writing still works.
TEST_F(ControlTest, AStartWithoutACancelDescriptorRunsNoReader) {
  // dup returns the lowest free number. With the limit set to that number no new descriptor can be
  // opened, while those already open keep working: if 9 is free, a limit of 9 allows 0 to 8.
  const int lowestFree = dup(in[1]);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool started = link.Start(window);
  // Restored before the checks, since ReaderStates has to open files under /proc.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(started);
  // 24 is EMFILE, too many open files.
  EXPECT_TRUE(log.Has("Control: the reader could not start (24)"));
  EXPECT_TRUE(ReaderStates().empty());
  link.Send({{"type", "error"}});
  // A reader wrongly started, which nothing could wake, ends at the end of input.
  close(in[1]);
  in[1] = -1;
  link.Stop();
  EXPECT_EQ(ReadAll(), Frame("{\"type\":\"error\"}"));
}

TEST_F(ControlTest, SendWritesOneCompactFrameWithSortedKeys) {
  // The valid two-byte letter passes unchanged, while the lone ff byte is not UTF-8 and comes out
  // as the replacement character, ef bf bd.
  link.Send({{"type", "placement"}, {"instance", "d\xc3\xa9lta"}, {"bad", "\xff"}, {"width", 300}});
  link.Stop();
  EXPECT_EQ(ReadAll(),
            Frame("{\"bad\":\"\xef\xbf\xbd\",\"instance\":\"d\xc3\xa9lta\",\"type\":\"placement\",\"width\":300}"));
}

TEST_F(ControlTest, WriteToAClosedPipeIsLoggedAndTheLinkGoesOn) {
  close(out[0]);
  out[0] = -1;
  link.Send({{"type", "ready"}});
  // 32 is EPIPE. Send gives up at the header, so each call logs one line; the second line shows
  // that the descriptor was kept after the first failure.
  EXPECT_TRUE(log.Has("Control: write to Kivo failed (32)"));
  link.Send({{"type", "ready"}});
  EXPECT_EQ(log.Count("Control: write to Kivo failed (32)"), 2);
}

}  // namespace
}  // namespace kivo::overlay_host
