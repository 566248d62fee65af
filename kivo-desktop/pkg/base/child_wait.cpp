/*
 * Waits on two descriptors at once: one that becomes readable when the child ends, and one that
 * the context's cancel callback writes to. The poll only tells which side ended; the wait status
 * is then collected with waitpid. System call failures come back as errors built from errno.
 */
#include "pkg/base/child_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pkg/base/file.h"

namespace kivo::base {
namespace {

Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errno("waitpid"));
  }
  return status;
}

}  // namespace

Result<int> WaitChild(const Context& ctx, pid_t pid) {
  // By number: glibc 2.36 declares pidfd_open without C linkage.
  int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child_fd < 0) return Fail(Errno("pidfd_open"));
  File child = File::Adopt(child_fd, "pidfd");
  int woken_fd = ::eventfd(0, EFD_CLOEXEC);
  if (woken_fd < 0) return Fail(Errno("eventfd"));
  File woken = File::Adopt(woken_fd, "eventfd");
  // Declared after `woken`, so it is destroyed first: a callback still running is waited for
  // before its descriptor goes away.
  CancelRegistration registration = ctx.OnCancel([woken_fd] {
    std::uint64_t one = 1;
    // The one write there is cannot fill the counter, so it cannot fail.
    [[maybe_unused]] ssize_t written = ::write(woken_fd, &one, sizeof one);
  });
  pollfd fds[] = {{child.Descriptor(), POLLIN, 0}, {woken.Descriptor(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    // Checked before the context, so a child that ended is reaped even when both are ready.
    if (fds[0].revents != 0) return Reap(pid);
    if (fds[1].revents != 0) return Fail(*ctx.Err());
  }
}

}  // namespace kivo::base
