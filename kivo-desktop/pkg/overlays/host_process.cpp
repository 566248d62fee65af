/*
 * Spawns a child process with pipes on its standard input and output and exchanges length-prefixed
 * JSON frames with it. Start passes the parent's pipe ends to a HostProcess, whose reader task
 * queues decoded messages while its watcher task reaps the child. Send and Stop use stdin_fd_
 * without a lock, so they belong to one task; the reader, the watcher and Stop meet through the
 * flags under mu_. The watcher announces the exit only once the reader is done or its limit has
 * passed, and Stop waits for that before it ends both tasks.
 */
#include "pkg/overlays/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/json.h"
#include "pkg/base/record_json.h"

extern char** environ;

namespace kivo::overlays {

template <class R, class F>
requires base::FieldsOf<R, HostMessage>
void VisitFields(R& r, F&& f) {
  f("type", r.Type);
  f("protocol", r.Protocol);
  f("message", r.Message);
  f("instance", r.Instance);
  f("anchor", r.Anchor);
  f("offsetX", r.OffsetX);
  f("offsetY", r.OffsetY);
  f("width", r.Width);
  f("height", r.Height);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Takes the error number as an argument because posix_spawn returns its error, while the other
// calls leave theirs in errno.
Error SystemError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Lower-cases the first letter only, so "Killed" becomes "signal: killed".
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Writes without a SIGPIPE: the signal a write to a closed pipe raises goes
// to the writing thread, so it is blocked around the write and a pending one
// is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  // EPIPE means a SIGPIPE is now pending on this thread. It has to be taken before the old mask
  // returns, or unblocking would deliver it; the zero timeout keeps this from waiting.
  if (n < 0 && err == EPIPE) {
    const timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The signal calls above may change errno, and Send decides by it whether to retry, wait or
  // fail.
  errno = err;
  return n;
}

// Owns both ends until one is taken; a taken end becomes -1, which the destructor skips. The
// child's ends stay here and close when Start returns, so the reader can see end of file once the
// host's own copies are gone.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
  Result<void> Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
  int TakeRead() { return std::exchange(read, -1); }
  int TakeWrite() { return std::exchange(write, -1); }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<HostMessage> DecodeHostMessage(std::string_view body) { return base::DecodeJson<HostMessage>(body); }

std::string FrameHostMessage(const nlohmann::json& message) {
  std::string body = base::DumpJson(message);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  // Lowest byte first: a body of 300 bytes gives 44, 1, 0, 0, since 300 = 1 * 256 + 44.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return frame + body;
}

Result<std::unique_ptr<HostProcess>> HostProcess::Start(const std::filesystem::path& exe_path,
                                                        const std::vector<std::string>& args, HostLimits limits) {
  std::error_code ec;
  // The child changes directory before the program is run, so a relative path would be looked up
  // in the wrong place.
  const std::filesystem::path exe = std::filesystem::absolute(exe_path, ec);
  if (ec) return Fail(Errorf("start {}: {}", exe_path.string(), ec.message()));
  Pipe in, out, wake;
  for (Pipe* p : {&in, &out, &wake}) {
    if (auto ok = p->Open(); !ok) return Fail(std::move(ok.error()));
  }
  SpawnActions spawn;
  const std::string dir = exe.parent_path().string();
  // The child performs these in the order added. The close from 3 upward must stay last, because
  // the pipe ends being duplicated lie among the descriptors it closes.
  posix_spawn_file_actions_adddup2(&spawn.actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out.write, 1);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&spawn.actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so without this the host would start with whatever the calling
  // thread has blocked.
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must be complete by now: a later insertion could move
  // the strings.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, exe.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ); err != 0) {
    return Fail(SystemError("start " + exe.string(), err));
  }
  // Non-blocking, so that a full pipe gives Send an EAGAIN and a wait with a deadline instead of a
  // write that hangs.
  int stdin_fd = in.TakeWrite();
  ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<HostProcess> host(
      new HostProcess(pid, stdin_fd, out.TakeRead(), wake.TakeRead(), wake.TakeWrite(), limits));
  // The tasks of a host just made: none has a body yet.
  (void)host->reader_.Start([raw = host.get()](const Context&) { raw->ReadLoop(); });
  (void)host->watcher_.Start([raw = host.get()](const Context&) { raw->WatchExit(); });
  return host;
}

HostProcess::HostProcess(pid_t pid, int stdin_fd, int stdout_fd, int wake_read, int wake_write, HostLimits limits)
    : pid_(pid),
      limits_(limits),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      wake_read_(wake_read),
      wake_write_(wake_write) {}

HostProcess::~HostProcess() {
  // Must come first: the reader task polls these descriptors until Stop has ended it.
  Stop();
  CloseFd(stdout_fd_);
  CloseFd(wake_read_);
  CloseFd(wake_write_);
}

std::optional<Error> HostProcess::ExitError() const {
  std::lock_guard lock(mu_);
  return exit_error_;
}

Result<void> HostProcess::Send(const nlohmann::json& message) {
  if (stdin_fd_ < 0) return Fail("the overlay host's input is closed");
  const std::string frame = FrameHostMessage(message);
  const auto deadline = SteadyClock::now() + limits_.Write;
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = WriteNoSigpipe(stdin_fd_, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(SystemError("write to the overlay host", errno));
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired. A poll that
    // fails, as on EINTR, isn't 0 and simply leads to another write attempt.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd pfd{stdin_fd_, POLLOUT, 0};
    if (left.count() <= 0 || (::poll(&pfd, 1, static_cast<int>(left.count())) == 0)) {
      // A half-written frame would garble the link anyway: end the host.
      Kill();
      CloseStdin();
      return Fail("write to the overlay host timed out");
    }
  }
  return {};
}

void HostProcess::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stdin_fd_ >= 0) (void)Send({{"type", "shutdown"}});  // a host that cannot hear it is ended below
  CloseStdin();
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limits_.Shutdown, [&]() KIVO_REQUIRES(mu_) { return exited_flag_; })) {
      // Kill takes mu_ itself, so holding it here would deadlock. The wait after it needs no
      // limit, as SIGKILL cannot be ignored.
      lock.unlock();
      Kill();
      lock.lock();
      changed_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return exited_flag_; });
    }
  }
  // The reader may be held up in Push or in poll. Closing the queue and writing to the wake pipe
  // address one each, so both come before reader_.Stop.
  messages_.Close();
  (void)WriteNoSigpipe(wake_write_, "x", 1);  // a full pipe already wakes the reader
  reader_.Stop();
  watcher_.Stop();
}

void HostProcess::Kill() {
  // WatchExit reaps under the same lock, so the pid cannot be released, and perhaps reused,
  // between the test and the kill.
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void HostProcess::CloseStdin() { CloseFd(std::exchange(stdin_fd_, -1)); }

void HostProcess::ReadLoop() {
  std::vector<char> buffer(4096);
  std::size_t pos = 0, len = 0;
  // Overwrites the buffer, so it may run only once everything in it is consumed (pos == len). The
  // wake pipe is looked at first: a stop wins over output still unread.
  auto fill = [&]() -> bool {
    pollfd pfds[2] = {{stdout_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    for (;;) {
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (pfds[1].revents != 0) return false;
      ssize_t n = ::read(stdout_fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos = 0;
      len = static_cast<std::size_t>(n);
      return true;
    }
  };
  // Joins reads as needed: with 3 bytes buffered, a 10-byte body takes those 3, refills, then
  // takes 7.
  auto read_exact = [&](char* out, std::size_t n) -> bool {
    while (n > 0) {
      if (pos == len && !fill()) return false;
      std::size_t take = std::min(n, len - pos);
      std::memcpy(out, buffer.data() + pos, take);
      pos += take;
      out += take;
      n -= take;
    }
    return true;
  };
  for (;;) {
    unsigned char head[4];
    if (!read_exact(reinterpret_cast<char*>(head), 4)) break;
    const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24);
    // Tested before the body is allocated, since the length comes from the host. After a bad
    // length the next frame's start is unknown, so reading ends.
    if (n > kMaxHostFrame) break;
    std::string body(n, '\0');
    if (!read_exact(body.data(), n)) break;
    auto message = DecodeHostMessage(body);
    // A body that doesn't decode is dropped and reading goes on, because the frame boundaries
    // still hold.
    if (message && !messages_.Push(std::move(*message))) break;
  }
  std::lock_guard lock(mu_);
  reader_done_ = true;
  changed_.notify_all();
}

void HostProcess::WatchExit() {
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid stays reserved. This long wait runs
  // without mu_, which keeps Kill usable; the reaping below then happens under the lock.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::unique_lock lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) exit_error_ = Error(ExitText(status));
  // Gives the reader time to queue the last output; the wait releases mu_ so ReadLoop can set its
  // flag. The limit matters when end of file doesn't come, as when a process the host started
  // still holds the pipe.
  changed_.wait_for(lock, limits_.Reader, [&]() KIVO_REQUIRES(mu_) { return reader_done_; });
  exited_flag_ = true;
  changed_.notify_all();
  // Unlocked first, so a task woken by the signal can call ExitError without waiting for this one.
  lock.unlock();
  exited_.Notify();
}

}  // namespace kivo::overlays
