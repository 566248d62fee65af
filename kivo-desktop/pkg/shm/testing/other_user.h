// Objects planted in /dev/shm by another local user, for the tests that
// check they are refused. The other user is a throwaway user id that
// setpriv switches to; switching needs root, and a test that cannot switch
// fails rather than passes unchecked. Header-only: tests include it.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kivo::shm::testing {

// A user id no account has, different for each test process.
inline uid_t OtherUid() { return 40000 + static_cast<uid_t>(getpid() % 20000); }

// Where the C library keeps the mapping or semaphore of a POSIX name.
inline std::string MappingFile(const std::string& posix) { return "/dev/shm" + posix; }
inline std::string SemaphoreFile(const std::string& posix) { return "/dev/shm/sem." + posix.substr(1); }

// Creates each file (path, size) as the other user with mode 0666, as an
// attacker would before the game starts. sizeof(sem_t) zero bytes make a
// semaphore the C library opens.
inline ::testing::AssertionResult PlantAsOtherUser(const std::vector<std::pair<std::string, std::size_t>>& files) {
  std::string script = "umask 0";
  for (const auto& [path, size] : files) {
    script += " && : > '" + path + "' && truncate -s " + std::to_string(size) + " '" + path + "'";
  }
  const std::string id = std::to_string(OtherUid());
  std::vector<std::string> args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh",
                                   "-c",      script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) {
    return ::testing::AssertionFailure() << "setpriv could not start";
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "could not plant the objects as uid " << id
                                         << " (switching users needs root): status " << status;
  }
  for (const auto& [path, size] : files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_uid != OtherUid() || (st.st_mode & 0777) != 0666) {
      return ::testing::AssertionFailure() << path << " was not planted as the other user";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kivo::shm::testing
