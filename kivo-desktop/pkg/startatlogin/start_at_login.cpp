/*
 * Keeps one desktop file in the user's autostart folder and treats that file as the setting
 * itself. Reading and writing both begin with FindEntry, which settles the file, the entry name
 * and the running program, and then pass through OpenFolder. A failure in either ends the call
 * before the entry is touched. Turning on replaces the file's text, turning off unlinks it, and
 * asking compares the stored Exec value with what ExecValue gives for the program as it is now.
 */
#include "pkg/startatlogin/start_at_login.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "pkg/base/encoding.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace kivo::startatlogin {

namespace {

// The escapes of a Desktop Entry string value.
std::string EscapeString(std::string_view text) {
  // Works byte by byte; the escaped characters are all ASCII, so multi-byte UTF-8 sequences pass
  // through whole.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EntryText(const std::string& name, const std::filesystem::path& program) {
  return "[Desktop Entry]\nType=Application\nName=" + EscapeString(name) + "\nExec=" + ExecValue(program) + "\n";
}

// Launchers check the program named by Exec before its field codes are
// expanded, so a '%' (written "%%") never names the file; and entry values
// must be UTF-8.
bool Launchable(const std::filesystem::path& program) {
  return program.string().find('%') == std::string::npos && base::ValidUtf8(program.string());
}

// Value name: a single file-name element.
bool ValidName(const std::string& name) {
  // The name is joined to the autostart folder, so a slash could lead out of it, and a NUL would
  // cut short the path given to unlink.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Platform SystemPlatform() {
  return Platform{
      []() -> Result<std::filesystem::path> {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return Fail(Errorf("readlink /proc/self/exe: {}", ec.message()));
        return path;
      },
      pathhandler::ProcessEnvironment(),
  };
}

std::string ExecValue(const std::filesystem::path& program) {
  // Two layers, in the reverse of the order a launcher undoes them: first the Exec quoting, then
  // the string escapes. For /a$b the quoting gives "/a\$b" and EscapeString then doubles the
  // backslash, "/a\\$b".
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return EscapeString(quoted);
}

StartAtLogin::StartAtLogin(Config config, Platform platform)
    : options_(std::move(config)), platform_(std::move(platform)) {}

Result<StartAtLogin::Entry> StartAtLogin::FindEntry() const {
  Result<std::filesystem::path> program = platform_.executablePath();
  if (!program) return Fail(Wrap(program.error(), "failed to get executable path"));
  std::string name = options_.RegistryKey;
  if (name.empty()) {
    std::string file = program->filename().string();
    // Without a point, find gives npos and substr keeps the whole name; a file name that begins
    // with a point gives an empty name, which ValidName refuses.
    name = file.substr(0, file.find('.'));
  }
  Result<std::filesystem::path> config = pathhandler::ConfigHome(platform_.env);
  if (!config) return Fail(Wrap(config.error(), "failed to open registry key"));
  if (!ValidName(name)) return Fail(Errorf("failed to open registry key: invalid value name \"{}\"", name));
  return Entry{*config / "autostart" / (name + ".desktop"), name, *program};
}

Result<void> StartAtLogin::OpenFolder(const Entry& entry, bool create) const {
  std::error_code ec;
  const std::filesystem::path folder = entry.file.parent_path();
  if (create) std::filesystem::create_directories(folder, ec);
  // Only something other than a folder in its place stops reading or deleting.
  const bool present = !ec && std::filesystem::exists(folder, ec);
  // A missing folder is no error when create is false: unlink then reports the missing file, and
  // IsStartAtLogin answers false.
  if (!ec && (present || create) && !std::filesystem::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    return Fail(
        Errorf("failed to open registry key: {} {}: {}", create ? "mkdir" : "open", folder.string(), ec.message()));
  }
  return {};
}

Result<void> StartAtLogin::SetStartAtLogin(bool on) const {
  Result<Entry> entry = FindEntry();
  if (!entry) return Fail(entry.error());
  // Tested before OpenFolder, so a refused program leaves no new folder behind. Turning off skips
  // the test, so an entry can still be deleted from such a path.
  if (on && !Launchable(entry->program)) {
    return Fail(Errorf("failed to set registry value: no launcher can start {} ('%' or not UTF-8)",
                       base::Quote(entry->program.string())));
  }
  if (Result<void> opened = OpenFolder(*entry, on); !opened) return opened;
  if (on) {
    Result<void> written =
        base::WriteFileAtomic(entry->file, EntryText(entry->name, entry->program), "." + entry->name + ".desktop.tmp");
    if (!written) return Fail(Wrap(written.error(), "failed to set registry value"));
    return {};
  }
  // unlink fails with ENOENT when there is no entry, where std::filesystem::remove would return
  // false without an error.
  if (::unlink(entry->file.c_str()) != 0) {
    return Fail(Errorf("failed to delete registry value: {}", std::strerror(errno)));
  }
  return {};
}

Result<bool> StartAtLogin::IsStartAtLogin() const {
  Result<Entry> entry = FindEntry();
  if (!entry) return Fail(entry.error());
  if (Result<void> opened = OpenFolder(*entry, false); !opened) return Fail(opened.error());
  Result<std::string> text = base::ReadFile(entry->file);
  if (!text) return false;
  std::istringstream in(*text);
  const std::string quoted = ExecValue(entry->program);
  const std::string bare = EscapeString(entry->program.string());
  for (std::string line; std::getline(in, line);) {
    // The first line that begins with exactly "Exec=" decides; its value must match the quoted or
    // the bare path in full, so added arguments make the answer false.
    if (!line.starts_with("Exec=")) continue;
    std::string value = line.substr(5);
    return value == quoted || value == bare;
  }
  return false;
}

}  // namespace kivo::startatlogin
