/*
 * Turns the all-digit entries of a proc-style folder into process names. ProcessSnapshot checks an
 * entry with IsPid, then InThisRun, and only then reads its name with NameOf. An entry whose files
 * cannot be read drops out quietly, while a folder that cannot be opened is an error.
 */
#include "pkg/games/process_snapshot.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "pkg/base/file.h"
#include "pkg/shm/names.h"

namespace kivo::games {
namespace {

bool IsPid(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> NameOf(const std::filesystem::path& dir) {
  if (auto cmdline = base::ReadFile(dir / "cmdline")) {
    // The arguments are separated by NUL bytes, so reading the file as a C string stops after
    // argv[0]. An empty file or a leading NUL gives an empty name and leads on to comm.
    std::string_view argv0(cmdline->c_str());
    std::string_view name = ExecutableName(argv0);
    if (!name.empty()) return std::string(name);
  }
  auto comm = base::ReadFile(dir / "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return std::move(*comm);
}

// In a run with its own simulator namespace, only the processes started into
// that namespace: another run's stand-in sim is not this run's simulator.
bool InThisRun(const std::filesystem::path& dir) {
  const std::string_view ns = shm::SimNamespace();
  if (ns.empty()) return true;
  auto env = base::ReadFile(dir / "environ");
  if (!env) return false;
  const std::string wanted = fmt::format("KIVO_SIM_NAMESPACE={}", ns);
  for (std::string_view rest = *env; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    // The whole entry must match, so a namespace that merely starts with the wanted one does not
    // count.
    if (rest.substr(0, end) == wanted) return true;
    // The last entry may lack its NUL; the cap keeps the step inside the text.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

}  // namespace

std::string_view ExecutableName(std::string_view argv0) {
  std::size_t slash = argv0.find_last_of("/\\");
  return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

Result<std::vector<Process>> ProcessSnapshot(const std::filesystem::path& proc) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return Fail(Errorf("listing {}: {}", proc, ec.message()));
  std::vector<Process> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("listing {}: {}", proc, ec.message()));
    if (!IsPid(it->path().filename().native()) || !InThisRun(it->path())) continue;
    if (auto name = NameOf(it->path())) out.push_back({std::move(*name)});
  }
  return out;
}

}  // namespace kivo::games
