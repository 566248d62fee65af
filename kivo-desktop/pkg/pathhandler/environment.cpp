/*
 * Works out the user's config, data and documents folders from variables read through a passed-in
 * function, so a caller can supply values other than the process's. Config and data share one
 * rule: an absolute XDG variable, else a folder below HOME. Documents is sought in user-dirs.dirs,
 * then in its variable, then below HOME. Paths are only computed, not created or checked for
 * existence.
 */
#include "pkg/pathhandler/environment.h"

#include <cstdlib>
#include <fstream>

namespace kivo::pathhandler {

namespace {

// A variable that is set, not empty and absolute; XDG ignores relative ones.
std::optional<std::filesystem::path> AbsoluteVar(const Environment& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Unlike the XDG variables, HOME is taken as it is, even when relative.
Result<std::filesystem::path> Home(const Environment& env) {
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return Fail("$HOME is not defined");
  return std::filesystem::path(*home);
}

Result<std::filesystem::path> XdgHome(const Environment& env, std::string_view var, std::string_view fallback) {
  if (std::optional<std::filesystem::path> path = AbsoluteVar(env, var)) return *path;
  Result<std::filesystem::path> home = Home(env);
  if (!home) return Fail(Errorf("neither ${} nor $HOME is defined", var));
  return *home / fallback;
}

// A value of user-dirs.dirs: "$HOME/rest" or "/absolute", shell-quoted.
std::optional<std::filesystem::path> ParseUserDir(std::string_view quoted,
                                                  const std::optional<std::filesystem::path>& home) {
  // The size check matters for a lone quote, which would otherwise pass as both the opening and
  // the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The backslash goes and the next character stays, so My\$Docs becomes My$Docs. One at the
    // very end has nothing to escape and is kept.
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    text += body[i];
  }
  constexpr std::string_view kHome = "$HOME";
  // A slash or the end must follow, so $HOMEWORK/x is not taken for a path below HOME and gives
  // none.
  if (text.starts_with(kHome) && (text.size() == kHome.size() || text[kHome.size()] == '/')) {
    if (!home) return std::nullopt;
    // Joining an absolute path would discard home, so the leading slash goes first: with home /h,
    // $HOME/Docs gives /h/Docs.
    return *home / std::filesystem::path(text.substr(kHome.size())).relative_path();
  }
  if (!text.empty() && text.front() == '/') return std::filesystem::path(text);
  return std::nullopt;
}

std::optional<std::filesystem::path> DocumentsFromFile(const std::filesystem::path& file,
                                                       const std::optional<std::filesystem::path>& home) {
  // A file that cannot be opened yields no lines, and so the same empty result as one without the
  // key.
  std::ifstream in(file);
  std::optional<std::filesystem::path> found;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  for (std::string line; std::getline(in, line);) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\r')) view.remove_suffix(1);
    if (!view.starts_with(kKey)) continue;
    // Like the shell that sources the file, a later line wins.
    if (auto path = ParseUserDir(view.substr(kKey.size()), home)) found = path;
  }
  return found;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::filesystem::path> ConfigHome(const Environment& env) { return XdgHome(env, "XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> DataHome(const Environment& env) { return XdgHome(env, "XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> DocumentsDir(const Environment& env) {
  // A missing HOME is no failure yet: an absolute path from the file or the variable answers
  // without it, so its error is held back until the last fallback.
  Result<std::filesystem::path> home = Home(env);
  std::optional<std::filesystem::path> knownHome;
  if (home) knownHome = *home;
  if (Result<std::filesystem::path> config = ConfigHome(env)) {
    if (auto path = DocumentsFromFile(*config / "user-dirs.dirs", knownHome)) return *path;
  }
  if (std::optional<std::filesystem::path> path = AbsoluteVar(env, "XDG_DOCUMENTS_DIR")) return *path;
  if (!home) return home;
  return *home / "Documents";
}

}  // namespace kivo::pathhandler
