/*
 * Runs the start-up helpers and then the whole host in the test process. The fixture plays the
 * desktop program: it writes framed messages into one pipe, calls RunHost, and afterwards decodes
 * the frames the host left in the other pipe. RunHost blocks the calling thread, so what the host
 * is to receive is queued before the call. A recording runtime and a recording stage take the
 * browser's place, and start-up failures are injected through the runtime, the software GPU device
 * and the window model.
 */
#include "host_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "d3d/software.h"
#include "gpu_device.h"
#include "json_helpers.h"
#include "recording_stage.h"
#include "test_support.h"
#include "text.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

TEST(ParseArgs, OptionsAfterTheProgramPath) {
  // The first argument is skipped although it looks like an option. "-x", "bare" and "-" lack the
  // two dashes and are dropped, "--k=v=w" splits at its first "=", and a lone "--" is an option
  // with an empty name and the value "1".
  const std::vector<std::u16string> args = {u"--ignored-program-path", u"--a=1",   u"-x", u"bare", u"--a=2",
                                            u"--devtools=0",           u"--k=v=w", u"--", u"-",    u"--flag"};
  const Options options = ParseArgs(args);
  EXPECT_EQ(options, (Options{{u"a", u"2"}, {u"devtools", u"0"}, {u"k", u"v=w"}, {u"", u"1"}, {u"flag", u"1"}}));
}

TEST(ParsePort, RangeAndTextToIntRules) {
  const std::pair<std::u16string, std::optional<std::uint16_t>> cases[] = {
      {u"8080", 8080},
      {u"  +8080", 8080},
      {u"\t12", 12},
      {u"8080abc", 8080},
      {u"65535", 65535},
      {u"1", 1},
      {u"0", std::nullopt},
      {u"65536", std::nullopt},
      {u"", std::nullopt},
      {u"abc", std::nullopt},
      {u"-1", std::nullopt},
      {u"-0", std::nullopt},
      {u"4294975376", std::nullopt},  // 8080 when wrapped to 32 bits
      {std::u16string(40, u'9'), std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(ParsePort(text), port) << Utf16ToUtf8(text);
}

TEST(ExeDir, IsTheProgramsFolder) {
  const std::string dir = Utf16ToUtf8(ExeDir());
  // /proc/self/exe links to the running binary, so the expected folder depends neither on the
  // working directory nor on how the test was started.
  EXPECT_EQ(dir, std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

class RecordingRuntime final : public BrowserRuntime {
 public:
  std::expected<void, std::string> Initialize(const Host& h) override {
    // Kept before the failure check, so the host record can be read after a refused start too.
    host = h;
    if (!succeed) return std::unexpected("GTK cannot open the display \":9\": WebKitGTK cannot start");
    return {};
  }
  void Shutdown(int exitCode) override {
    ++shutdowns;
    shutdownExitCode = exitCode;
  }
  bool succeed = true;
  Host host;
  int shutdowns = 0;
  // No exit code of the host is -1, so a Shutdown that never came cannot pass for one with code 0.
  int shutdownExitCode = -1;
};

// The host reads from in[0] and writes to out[1]; the test keeps in[1] and out[0], and TearDown
// closes only those two.
class RunHostTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    OpenPipes();
    services.runtime = &runtime;
    services.stageFactory = [this] { return std::make_unique<RecordingStage>(record); };
    services.attachStdio = [this](Control& link) {
      // The link takes over both descriptors. Received depends on that: its read ends only once
      // the host's writing end is closed.
      link.Adopt(in[0], out[1]);
      return true;
    };
  }
  // The desktop program's first message, the data token, waits in the pipe.
  void OpenPipes() {
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    Send({{"type", "token"}, {"token", "tok"}});
  }
  void TearDown() override {
    close(in[1]);
    close(out[0]);
    HostTest::TearDown();
  }
  int Run(std::vector<std::u16string> args) {
    // RunHost skips the first argument as the program path; without this one the first real option
    // would be lost.
    args.insert(args.begin(), u"KivoOverlay");
    return RunHost(args, services);
  }
  void Send(const nlohmann::json& message) {
    const std::string body = DumpCompact(message);
    const auto n = static_cast<std::uint32_t>(body.size());
    // A frame is the body's length in four bytes, lowest first, then the body: 300 bytes of JSON
    // are preceded by 2C 01 00 00.
    const std::string frame = std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + body;
    ASSERT_EQ(write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  std::vector<nlohmann::json> Received() {
    std::string data;
    char buffer[4096];
    // Reads to the end of the pipe, so it may be called only after Run; earlier it would block.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
    std::vector<nlohmann::json> frames;
    for (std::size_t at = 0; at + 4 <= data.size();) {
      // Each byte is made unsigned first, or one of 0x80 and above would extend its sign over the
      // others. The top byte is widened to 32 bits before its shift, which could overflow an int.
      const std::uint32_t n = std::uint8_t(data[at]) | std::uint8_t(data[at + 1]) << 8 |
                              std::uint8_t(data[at + 2]) << 16 | std::uint32_t(std::uint8_t(data[at + 3])) << 24;
      frames.push_back(ParseMessage(data.substr(at + 4, n)));
      at += 4 + n;
    }
    return frames;
  }

  const std::vector<std::u16string> good = {u"--data-port=8080", u"--web-root=/w", u"--cache-dir=/c"};
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  RecordingRuntime runtime;
  // Shared with the stage, so the test can still read it after the run.
  std::shared_ptr<StageRecord> record = std::make_shared<StageRecord>();
  HostServices services;
};

TEST_F(RunHostTest, OrderlyRunHandsTheHostRecordOnAndTearsDown) {
  Send({{"type", "config"}, {"widgets", {{{"instance", "a"}, {"widget", "a"}, {"modes", {"live"}}}}}});
  // Queued behind the token and the config, this ends the message loop without a second thread.
  Send({{"type", "shutdown"}});
  std::vector<std::u16string> args = good;
  args.push_back(u"--devtools=0");
  EXPECT_EQ(Run(args), 0);
  EXPECT_EQ(Received(), (std::vector<nlohmann::json>{{{"type", "ready"}, {"protocol", 3}}}));
  EXPECT_EQ(runtime.host.programDir, ExeDir());
  EXPECT_EQ(std::tie(runtime.host.webRoot, runtime.host.cacheDir),
            std::make_tuple(std::u16string(u"/w"), std::u16string(u"/c")));
  EXPECT_EQ(runtime.host.dataPort, 8080);
  EXPECT_TRUE(runtime.host.devtools);
  EXPECT_EQ(runtime.shutdowns, 1);
  EXPECT_EQ(runtime.shutdownExitCode, 0) << "the code the host then returns";
  EXPECT_EQ(record->url, "kivo-widget://stage/index.html?port=8080&token=tok");
  EXPECT_EQ(record->closed, 1);
  const auto messages = log.Messages();
  // The position of the first equal message. A missing one gives the list's size, so it fails
  // wherever it has to come before another.
  const auto at = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  EXPECT_LT(at("main: ready"), at("OverlayManager: 1 overlays"));
  EXPECT_LT(at("main: shutdown requested"), at("main: shutting down"));
  EXPECT_LT(at("main: shutting down"), at("main: done"));
  EXPECT_EQ(at("main: done"), static_cast<long>(messages.size()) - 2);  // the link's end follows
}

TEST_F(RunHostTest, StartUpFailuresExitWithOneErrorFrame) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"no GPU",
       [] {
         // Both the hardware and the WARP step must fail for the host to be left without a device.
         d3d::software::Fail(d3d::software::Step::HardwareDevice, d3d::E_FAIL);
         d3d::software::Fail(d3d::software::Step::WarpDevice, d3d::E_FAIL);
       },
       "No usable graphics device for overlays"},
      {"no runtime", [this] { runtime.succeed = false; },
       "The overlay browser engine could not start: GTK cannot open the display \":9\": WebKitGTK cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so a message logged by one cannot satisfy the next.
    LogCapture capture;
    c.arrange();
    EXPECT_EQ(Run(good), 1);
    EXPECT_EQ(Received(), (std::vector<nlohmann::json>{{{"type", "error"}, {"message", c.message}}}));
    EXPECT_TRUE(capture.Has(std::string("main: ") + c.message));
    // The finished run used up its pipes. New ones, with a new token waiting, serve the next case,
    // and after the last case they give TearDown valid ends to close.
    close(in[1]);
    close(out[0]);
    OpenPipes();
    // Clears the injected failures and lets go of the device, so the next case starts its GPU
    // afresh.
    d3d::software::Reset();
    ReleaseGpuDevice();
  }
}

// The runtime started, the host cannot go on: it shuts the runtime down with
// the code it exits with.
TEST_F(RunHostTest, AHostWithoutItsMessageWindowShutsItsRuntimeDown) {
  // This error's number is 8, the one expected in the logged message.
  win32::model::FailNext(win32::model::Call::CreateWindow, win32::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Run(good), 1);
  EXPECT_TRUE(log.Has("main: the message window could not be created (8)"));
  EXPECT_EQ(runtime.shutdowns, 1);
  EXPECT_EQ(runtime.shutdownExitCode, 1);
}

TEST_F(RunHostTest, MissingPipesExitTwo) {
  services.attachStdio = [](Control&) { return false; };
  EXPECT_EQ(Run(good), 2);
  close(in[0]);  // never handed to the link
  close(out[1]);
  // The whole log is compared, so any further start-up step that logged would fail the test.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"main: KivoOverlay starting",
                                      "main: no stdin/stdout from Kivo; the host is started by Kivo only"}));
  EXPECT_EQ(runtime.shutdowns, 0);
}

}  // namespace
}  // namespace kivo::overlay_host
