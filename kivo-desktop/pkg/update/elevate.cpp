#include "pkg/update/elevate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <elf.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pkg/base/child_wait.h"
#include "pkg/base/task_group.h"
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

// This machine's kind of ELF program.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__x86_64__)
constexpr std::uint16_t kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kElfMachine = EM_AARCH64;
#else
#error "no ELF machine for this build"
#endif

// The folder the elevated updater starts in is handed over by this, as a
// fixed path: pkexec itself starts the program in root's home folder.
constexpr std::string_view kEnv = "/usr/bin/env";

Error CannotRun(std::string reason) { return Error::WithDetail(reason, UpdaterCannotRun{reason}); }

// What the program's first bytes say about running it here; none when it can run.
std::optional<Error> NotRunnable(Bytes content) {
  auto starts = [&](std::string_view magic) {
    return content.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), content.begin(),
                      [](char m, std::uint8_t c) { return m == static_cast<char>(c); });
  };
  if (starts(ELFMAG)) {
    // e_machine follows e_ident and e_type.
    std::uint16_t machine = 0;
    const bool whole = content.size() >= EI_NIDENT + 4;
    if (whole) std::memcpy(&machine, content.data() + EI_NIDENT + 2, sizeof machine);
    if (whole && content[EI_CLASS] == kElfClass && content[EI_DATA] == ELFDATA2LSB && machine == kElfMachine) {
      return std::nullopt;
    }
    return CannotRun("the updater is a program for another kind of computer");
  }
  if (starts("#!")) return CannotRun("the updater is a script, which can't be started with administrator rights");
  if (starts("MZ")) return CannotRun("the updater is a Windows program, which can't run on this system");
  return CannotRun("the updater isn't a program this system can run");
}

// Watches the held copy for the open that starts it elevated.
class OpenWatch {
 public:
  static Result<OpenWatch> Of(const LockedFile& program) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return Fail(Errorf("inotify: {}", std::strerror(errno)));
    OpenWatch watch(fd);
    if (::inotify_add_watch(fd, program.ProcPath().c_str(), IN_OPEN) < 0) {
      return Fail(Errorf("inotify: {}", std::strerror(errno)));
    }
    return watch;
  }
  OpenWatch(OpenWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenWatch& operator=(OpenWatch&&) = delete;
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // True once the copy has been opened; waits up to `timeout`.
  bool Opened(std::chrono::milliseconds timeout) const {
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::array<char, 4096> events{};
    return ::read(fd_, events.data(), events.size()) > 0;
  }

 private:
  explicit OpenWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The child's exit status once it has ended, without waiting.
std::optional<int> Ended(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Error EndedBeforeStart(int code) {
  if (code == kPkexecDismissed || code == kPkexecNotAuthorized) {
    return Error("the updater didn't get administrator rights");
  }
  return Errorf("pkexec ended without starting the updater (exit status {})", code);
}

class Pkexec final : public Elevator {
 public:
  Pkexec(std::string search_path, std::shared_ptr<base::Logger> logger, base::Duration prompt_limit)
      : search_path_(std::move(search_path)), logger_(std::move(logger)), prompt_limit_(prompt_limit) {}

  Result<void> StartElevated(const LockedFile& program, std::string_view parameters,
                             const std::string& folder) override {
    if (auto refused = NotRunnable(program.Content())) return Fail(std::move(*refused));
    auto pkexec = FindProgram(search_path_, "pkexec");
    if (!pkexec) return Fail(CannotRun("no way to ask for administrator rights: pkexec isn't installed"));
    auto watch = OpenWatch::Of(program);
    if (!watch) return Fail(std::move(watch.error()));
    std::vector<std::string> args{*pkexec, std::string(kEnv), "--chdir=" + folder, "--", program.ProcPath()};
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
    return AwaitStart(*watch, pid);
  }

 private:
  // pkexec asks first and runs the program after: its open of the copy is
  // the start. Ending first is a refusal or a failure.
  Result<void> AwaitStart(const OpenWatch& watch, pid_t pid) {
    constexpr std::chrono::milliseconds kStep{50};
    const auto deadline = std::chrono::steady_clock::now() + prompt_limit_;
    while (std::chrono::steady_clock::now() < deadline) {
      if (watch.Opened(kStep)) {
        Reap(pid);
        return {};
      }
      if (auto code = Ended(pid)) {
        if (watch.Opened(std::chrono::milliseconds(0))) return {};
        return Fail(EndedBeforeStart(*code));
      }
    }
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail("no answer to the request for administrator rights, so the updater wasn't started");
  }

  // The started updater is waited for by a reaper of its own: the program
  // quits before it ends, and stopping the reapers leaves it running.
  void Reap(pid_t pid) {
    bool reaping = reapers_.Start([pid, logger = logger_](const Context& ctx) {
      auto status = base::WaitChild(ctx, pid);
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) == 0) return;
      logger->Warn("The updater ended with an error", {{"error", fmt::format("exit status {}", WEXITSTATUS(*status))}});
    });
    if (!reaping) logger_->Warn("The updater is not waited for", {{"pid", static_cast<std::int64_t>(pid)}});
  }

  std::string search_path_;
  std::shared_ptr<base::Logger> logger_;
  base::Duration prompt_limit_;
  // More than one start only when a start is retried.
  base::TaskGroup reapers_{4};
};

}  // namespace

std::shared_ptr<Elevator> PkexecElevator(std::string search_path, std::shared_ptr<base::Logger> logger,
                                         base::Duration prompt_limit) {
  return std::make_shared<Pkexec>(std::move(search_path), logger ? std::move(logger) : base::NullLogger(),
                                  prompt_limit);
}

std::shared_ptr<Elevator> SystemElevator(std::shared_ptr<base::Logger> logger) {
  const char* path = std::getenv("PATH");
  return PkexecElevator(path != nullptr ? path : "", std::move(logger));
}

}  // namespace kivo::update
