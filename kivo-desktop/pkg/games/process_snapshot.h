// The running processes, read from /proc: each process's name is the file
// name of its argv[0], split on both '/' and '\' (so a Windows program run
// through a compatibility layer shows its .exe name), or its short command
// name when argv[0] is empty. A run with its own simulator namespace
// (shm::SimNamespace) sees only the processes whose environment carries it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/games/game.h"

namespace kivo::games {

// Fails only when the process folder cannot be listed; processes that end
// while it is read are left out.
Result<std::vector<Process>> ProcessSnapshot(const std::filesystem::path& proc = "/proc");

// The name a command line's argv[0] gives: what follows its last '/' or '\'.
std::string_view ExecutableName(std::string_view argv0);

}  // namespace kivo::games
