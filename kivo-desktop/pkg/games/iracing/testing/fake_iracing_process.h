// Runs tools/fake-iracing as a child process under names of its own (shared
// memory, event, broadcast message, status port), so that tests can run in
// parallel. The child is ended on every path; every wait is bounded.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/testing/child_process.h"
#include "pkg/irsdk/irsdk.h"

namespace kivo::iracing::testing {

class FakeIracingProcess {
 public:
  // `extra`: more of the stand-in's options (a driven track, a time scale).
  FakeIracingProcess(const std::string& ibt, const std::string& telemetry_dir, std::vector<std::string> extra = {}) {
    static std::atomic<int> n{0};
    const std::string stem = fmt::format("kivo-iracing-{}-{}", getpid(), n++);
    map_ = "Local\\" + stem + "-map";
    event_ = "Local\\" + stem + "-event";
    message_ = stem + "-msg";
    std::vector<std::string> args{
        FAKE_IRACING_BIN, "--ibt",     ibt,      "--port",          "0",          "--map-name", map_, "--event-name",
        event_,           "--message", message_, "--telemetry-dir", telemetry_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.emplace(std::move(args));
    std::string ready = Expect("ready ");
    if (auto at = ready.find("port="); at != std::string::npos) port_ = std::stoi(ready.substr(at + 5));
  }

  FakeIracingProcess(const FakeIracingProcess&) = delete;
  FakeIracingProcess& operator=(const FakeIracingProcess&) = delete;

  // 0 when the stand-in did not start.
  int Port() const { return port_; }

  // The SDK options that reach this stand-in.
  std::vector<irsdk::Option> SdkOptions() const {
    return {irsdk::WithMemoryNames(map_, event_),
            irsdk::WithSimStatusURL(fmt::format("http://127.0.0.1:{}/get_sim_status?object=simStatus", port_)),
            irsdk::WithBroadcastMessage(message_)};
  }

  // A stand-in that has gone is seen by the next Expect.
  void Send(const std::string& line) { (void)child_->Send(line + "\n"); }

  // Sends a command and waits for its "ok"; false on an error or after 30 s.
  bool Command(const std::string& line) {
    Send(line);
    return !Expect("ok " + line.substr(0, line.find(' '))).empty();
  }

  // The next output line starting with `prefix`, skipping others; empty after 30 s.
  std::string Expect(std::string_view prefix) { return child_->Expect(prefix); }

 private:
  std::string map_;
  std::string event_;
  std::string message_;
  std::optional<base::testing::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kivo::iracing::testing
