// Where the overlay host program is.
#pragma once

#include <filesystem>

#include "pkg/base/error.h"

namespace kivo::overlays {

inline constexpr std::string_view kHostNotInstalled = "the overlay runtime is not installed";

// KIVO_OVERLAY_HOST when set (taken as it is), else overlay/KivoOverlay
// beside the program. Only a development build also looks for a build output
// overlay-host/build/Release/KivoOverlay in the program's folder and up to 5
// of its parents: a release program must not start a host planted in a
// folder someone else can write. The first one found is checked as the
// engine modules it loads are: the folder it is found in, each folder the
// lookup names and the file must be no link, owned by this user or root and writable by no one else
// (a file that is a link, as the build makes beside the program, leads to a
// file and folder of that kind); one that is not fails with why. Returns the
// file to run, the link's target for a link.
Result<std::filesystem::path> FindHostExe(const std::filesystem::path& program_dir, bool dev);

// The folder of the running program.
Result<std::filesystem::path> ProgramDir();

}  // namespace kivo::overlays
