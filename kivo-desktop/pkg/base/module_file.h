// A module (a shared library) the program runs code from: the file in a
// folder, both checked before the file is loaded. Refused when either is a
// link, is writable by anyone but its owner, or is owned by someone other
// than this user or root: only they may change what the program runs. The
// desktop program's window module and the overlay host's engine modules
// load through it, and the desktop program checks the overlay host's own
// file so. Standalone, like the frame trace: the overlay host links nothing
// else of base.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::base {

// Why the program must not run code from `path`, empty when it may: a
// regular file (`regular`) or a folder, no link, owned by this user or root
// and writable by no one else.
std::string Untrusted(const std::filesystem::path& path, bool regular);

// The module `file` in `dir`, loaded (RTLD_NOW | RTLD_LOCAL) for the life of
// the process; null with `why` said when it is refused or does not load.
void* OpenModuleFile(const std::filesystem::path& dir, const std::string& file, std::string& why);

// The running program's folder (that of its real file); empty with `why`
// said when it cannot be read.
std::filesystem::path ProgramFolder(std::string& why);

}  // namespace kivo::base
