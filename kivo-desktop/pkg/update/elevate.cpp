#include "pkg/update/elevate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/update/command_line.h"

extern char** environ;

namespace kivo::update {
namespace {

// pkexec's exit statuses when the user dismissed or was refused the prompt.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::optional<std::string> FindProgram(std::string_view search_path, std::string_view name) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = (std::filesystem::path(dir) / name).string();
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

class Pkexec final : public Elevator {
 public:
  Pkexec(std::string search_path, std::shared_ptr<base::Logger> logger)
      : search_path_(std::move(search_path)), logger_(std::move(logger)) {}

  Result<void> StartElevated(const LockedFile& program, std::string_view parameters,
                             const std::string& folder) override {
    auto pkexec = FindProgram(search_path_, "pkexec");
    if (!pkexec) return Fail("no way to ask for administrator rights: pkexec isn't installed");
    std::vector<std::string> args{*pkexec, program.ProcPath()};
    for (std::string& arg : SplitCommandLine(parameters)) args.push_back(std::move(arg));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail(Errorf("pkexec: {}", std::strerror(rc)));
    Reap(pid);
    return {};
  }

 private:
  // The child is waited for on its own thread: the program usually quits
  // before pkexec ends.
  void Reap(pid_t pid) {
    std::thread([pid, logger = logger_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) return;
      const int code = WEXITSTATUS(status);
      const bool refused = code == kPkexecDismissed || code == kPkexecNotAuthorized;
      logger->Warn(refused ? "The updater didn't get administrator rights" : "The updater ended with an error",
                   {{"error", fmt::format("pkexec exit status {}", code)}});
    }).detach();
  }

  std::string search_path_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace

std::shared_ptr<Elevator> PkexecElevator(std::string search_path, std::shared_ptr<base::Logger> logger) {
  return std::make_shared<Pkexec>(std::move(search_path), logger ? std::move(logger) : base::NullLogger());
}

std::shared_ptr<Elevator> SystemElevator(std::shared_ptr<base::Logger> logger) {
  const char* path = std::getenv("PATH");
  return PkexecElevator(path != nullptr ? path : "", std::move(logger));
}

}  // namespace kivo::update
