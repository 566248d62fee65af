// Runs testing/ws_server.cjs (a server on the `ws` package) as a child
// process for the length of a test and reads the events it prints. The child
// is ended on every path; every read of its output is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::localserver::testing {

class NodeWsServer {
 public:
  explicit NodeWsServer(const std::string& scenario) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string script = KIVO_SOURCE_DIR "/kivo-desktop/pkg/localserver/testing/ws_server.cjs";
    std::string source = KIVO_SOURCE_DIR;
    std::vector<char*> argv{const_cast<char*>("node"), script.data(), source.data(),
                            const_cast<char*>(scenario.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string first = Line();
    if (auto at = first.find("\"port\":"); at != std::string::npos) port_ = std::stoi(first.substr(at + 7));
  }

  ~NodeWsServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  NodeWsServer(const NodeWsServer&) = delete;
  NodeWsServer& operator=(const NodeWsServer&) = delete;

  // 0 when the server did not start.
  std::uint16_t Port() const { return port_; }

  // Sends `line` to the server's stdin (a command such as "resume").
  void Tell(const std::string& line) {
    std::string text = line + "\n";
    if (stdin_ >= 0) (void)::write(stdin_, text.data(), text.size());
  }

  // The next line printed, or "" after 30 s or at the end of output.
  std::string Line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
};

}  // namespace kivo::localserver::testing
