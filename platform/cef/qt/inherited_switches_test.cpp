#include "cef/qt/inherited_switches.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cef::qt {
namespace {

std::vector<std::string> Names(const InheritedSwitches& s) {
  std::vector<std::string> names;
  for (const auto& d : s.dropped) names.push_back(d.name);
  return names;
}

TEST(InheritedSwitches, NoSpellingOfAnInspectorSwitchIsPassedOn) {
  struct Case {
    const char* flags;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"--remote-debugging-port=9335", {"remote-debugging-port"}},
      {"-remote-debugging-port=9335", {"remote-debugging-port"}},
      {"---remote-debugging-port=9335", {"remote-debugging-port"}},
      {"--remote-debugging-port 9335", {"remote-debugging-port"}},
      {"-remote-debugging-port 9335", {"remote-debugging-port"}},
      {"\"--remote-debugging-port=9335\"", {"remote-debugging-port"}},
      {"\"-remote-debugging-port\"=9335", {"remote-debugging-port"}},
      {"--remote-\"debugging\"-port=\"9335\"", {"remote-debugging-port"}},
      // One word, which Chromium would read as a switch of another name.
      {"\"--mute-audio --remote-debugging-port=9335\"", {"mute-audio --remote-debugging-port"}},
      {"--Remote-Debugging-Port=9335", {"remote-debugging-port"}},
      {"--remote-debugging-pipe", {"remote-debugging-pipe"}},
      {"--remote-debugging-address=0.0.0.0", {"remote-debugging-address"}},
      {"--remote-debugging-socket-name=x", {"remote-debugging-socket-name"}},
      {"--remote-allow-origins=*", {"remote-allow-origins"}},
      {"--auto-open-devtools-for-tabs", {"auto-open-devtools-for-tabs"}},
      {"--custom-devtools-frontend=http://x/", {"custom-devtools-frontend"}},
      {"--enable-ui-devtools=9223", {"enable-ui-devtools"}},
      {"--mute-audio -remote-debugging-port=1 --no-pings --remote-debugging-address=0.0.0.0",
       {"remote-debugging-port", "remote-debugging-address"}},
      // Qt's application object would read these itself.
      {"--testability -reverse --qmljsdebugger=port:1234 -plugin evdevmouse",
       {"testability", "reverse", "qmljsdebugger", "plugin"}},
  };
  for (const Case& c : cases) {
    const InheritedSwitches s = FilterInheritedSwitches(c.flags);
    EXPECT_EQ(Names(s), c.dropped) << c.flags;
    for (const std::string& kept : s.kept) {
      EXPECT_EQ(kept.find("remote-debugging"), std::string::npos) << c.flags << ": " << kept;
      EXPECT_EQ(kept.find("devtools"), std::string::npos) << c.flags << ": " << kept;
    }
  }
}

TEST(InheritedSwitches, OtherSwitchesStayWholeAndArgumentsGo) {
  EXPECT_EQ(
      FilterInheritedSwitches("--mute-audio  -no-pings \"--user-agent=A B\" 9335 -- - x --js-flags=\"--a --b\"").kept,
      (std::vector<std::string>{"--mute-audio", "-no-pings", "--user-agent=A B", "--js-flags=--a --b"}));
  const InheritedSwitches s = FilterInheritedSwitches("--remote-debugging-port=9335");
  ASSERT_EQ(s.dropped.size(), 1u);
  EXPECT_EQ(s.dropped[0].name.find("9335"), std::string::npos) << "the value is never named";
}

TEST(InheritedSwitches, WordsAreSplitAsQtSplitsThem) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"", {}},
      {"   ", {}},
      {"a  b", {"a", "b"}},
      {"a\tb", {"a\tb"}},  // spaces alone part words
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\" a", {"", "a"}},
      {"\"a b", {"a b"}},  // an open quote runs to the end
  };
  for (const auto& [flags, words] : cases) EXPECT_EQ(SplitAsQt(flags), words) << flags;
}

}  // namespace
}  // namespace cef::qt
