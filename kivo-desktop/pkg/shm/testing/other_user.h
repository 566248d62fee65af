// Objects planted in /dev/shm by another local user, for the tests that
// check they are refused and never waited on. The other user is a throwaway
// user id that setpriv switches to; switching needs root, and a test that
// cannot switch fails rather than passes unchecked. Header-only: tests
// include it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/testing/child_process.h"

namespace kivo::shm::testing {

// A user id no account has, different for each test process.
inline uid_t OtherUid() { return 40000 + static_cast<uid_t>(getpid() % 20000); }

// Where the C library keeps the mapping or semaphore of a POSIX name.
inline std::string MappingFile(const std::string& posix) { return "/dev/shm" + posix; }
inline std::string SemaphoreFile(const std::string& posix) { return "/dev/shm/sem." + posix.substr(1); }

// Runs `script` in /bin/sh as the other user, with umask 0.
inline ::testing::AssertionResult RunAsOtherUser(const std::string& script) {
  const std::string id = std::to_string(OtherUid());
  base::testing::ChildProcess child(
      {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh", "-c", "umask 0 && " + script});
  if (!child.started()) return ::testing::AssertionFailure() << "setpriv could not start";
  auto status = child.Wait();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return ::testing::AssertionFailure() << "could not plant the objects as uid " << id
                                         << " (switching users needs root): status " << status.value_or(-1);
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult PlantedByOtherUser(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || st.st_uid != OtherUid() || (st.st_mode & 0777) != 0666) {
    return ::testing::AssertionFailure() << path << " was not planted as the other user";
  }
  return ::testing::AssertionSuccess();
}

// Creates each file (path, size) as the other user with mode 0666, as an
// attacker would before the game starts. sizeof(sem_t) zero bytes make a
// semaphore the C library opens.
inline ::testing::AssertionResult PlantAsOtherUser(const std::vector<std::pair<std::string, std::size_t>>& files) {
  std::string script = "true";
  for (const auto& [path, size] : files) {
    script += " && : > '" + path + "' && truncate -s " + std::to_string(size) + " '" + path + "'";
  }
  if (auto ran = RunAsOtherUser(script); !ran) return ran;
  for (const auto& [path, size] : files) {
    if (auto planted = PlantedByOtherUser(path); !planted) return planted;
  }
  return ::testing::AssertionSuccess();
}

// A FIFO (mode 0666) of the other user at `path`: a plain read-only open of
// it waits until someone opens it for writing.
inline ::testing::AssertionResult PlantFifoAsOtherUser(const std::string& path) {
  if (auto ran = RunAsOtherUser("mkfifo -m 0666 '" + path + "'"); !ran) return ran;
  return PlantedByOtherUser(path);
}

// Runs `call` on a thread of its own and fails when it has not returned
// within 30 s; a call still blocked then is let go with `let_go` (again for
// each further wait it meets), so that the test ends instead of hanging.
template <class F, class G>
::testing::AssertionResult ReturnsPromptly(F call, G let_go) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread caller([&] {
    call();
    done.set_value();
  });
  const bool prompt = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!prompt) {
    do {
      let_go();
    } while (returned.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  caller.join();
  if (prompt) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the call waited until it was let go";
}

// Lets go of an open blocked on the FIFO at `path`: it opens for writing.
inline auto WriterOf(const std::string& path) {
  return [path] {
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  };
}

}  // namespace kivo::shm::testing
