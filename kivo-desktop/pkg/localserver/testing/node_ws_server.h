// Runs testing/ws_server.cjs (a server on the `ws` package) as a child
// process for the length of a test and reads the events it prints. The child
// is ended on every path; every read of its output is bounded.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/testing/child_process.h"

namespace kivo::localserver::testing {

class NodeWsServer {
 public:
  explicit NodeWsServer(const std::string& scenario)
      : child_({"node", KIVO_SOURCE_DIR "/kivo-desktop/pkg/localserver/testing/ws_server.cjs", KIVO_SOURCE_DIR,
                scenario}) {
    std::string first = Line();
    if (auto at = first.find("\"port\":"); at != std::string::npos) port_ = std::stoi(first.substr(at + 7));
  }

  // 0 when the server did not start.
  std::uint16_t Port() const { return port_; }

  // Sends `line` to the server's stdin (a command such as "resume").
  void Tell(const std::string& line) {
    // A server that has gone is seen by the test's next read.
    (void)child_.Send(line + "\n");
  }

  // The next line printed, or "" after 30 s or at the end of output.
  std::string Line() { return child_.ReadLine().value_or(""); }

 private:
  base::testing::ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace kivo::localserver::testing
