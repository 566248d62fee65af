#include "cef/qt/inherited_switches.h"

#include <algorithm>
#include <cctype>
#include <ranges>
#include <utility>

namespace cef::qt {
namespace {

constexpr char kOpensInspector[] = "it can open the inspector";
constexpr char kQtOption[] = "Qt's application object takes it as its own";

// Qt's own options, which its application object reads from any argument
// with one dash or two (QCoreApplication, QGuiApplication, QApplication).
constexpr std::string_view kQtOptions =
    "platform platformpluginpath platformtheme plugin qmljsdebugger qwindowgeometry qwindowicon qwindowtitle "
    "reverse session display geometry title icon name visual ncols cmap im inputstyle nograb dograb sync style "
    "stylesheet widgetcount testability";

bool QtOption(std::string_view name) {
  for (const auto word : kQtOptions | std::views::split(' '))
    if (std::string_view(word) == name) return true;
  return false;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// Chromium's remote debugging (a port, a pipe, its address and the origins
// it lets in) and every switch of its developer tools, wherever the name
// holds them. Case does not matter to Qt's own look for the port, so it
// matters to none of these.
bool OpensInspector(const std::string& name) {
  for (const std::string_view part : {"remote-debugging", "remote-allow-origins", "devtools"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> SplitAsQt(std::string_view flags) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (const char c : flags) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

InheritedSwitches FilterInheritedSwitches(std::string_view flags) {
  InheritedSwitches result;
  for (const std::string& word : SplitAsQt(flags)) {
    // Chromium reads a switch after one dash or two; a word without is an
    // argument, which the engine has no use for ("--" alone would make every
    // switch after it one). The name is read past every dash: a spelling
    // Chromium reads as another switch is left out too, rather than passed.
    const std::size_t start = word.find_first_not_of('-');
    if (start == 0 || start == std::string::npos) continue;
    const std::string name = Lower(std::string_view(word).substr(start, word.find('=') - start));
    if (name.empty()) continue;
    if (OpensInspector(name))
      result.dropped.push_back({name, kOpensInspector});
    else if (QtOption(name))
      result.dropped.push_back({name, kQtOption});
    else
      result.kept.push_back(word);
  }
  return result;
}

}  // namespace cef::qt
