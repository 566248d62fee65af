// Bound methods by id: the hash, the answers and every way a call can be wrong.
#include "webview/bridge.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::webview {
namespace {

// Pins ids to fixed numbers, so a changed hash fails here and not as pages calling ids nobody
// bound.
TEST(BridgeTest, IdsAreFnv1aOfTheFullName) {
  EXPECT_EQ(MethodId("main.Service.SignIn"), 0xa4d5ccebu);
  EXPECT_EQ(MethodId(""), 2166136261u);
}

TEST(BridgeTest, CallsAreAnsweredWithResultsOrErrors) {
  Bridge bridge;
  ASSERT_TRUE(bridge.Add(
      {{"t.S.Add",
        [](const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
          // With one argument at(1) throws, and get<int> throws on "2"; the bridge has to turn
          // both into error answers.
          return args.at(0).get<int>() + args.at(1).get<int>();
        }},
       {"t.S.Fails", [](const nlohmann::json&) -> Result<nlohmann::ordered_json> { return Fail("it went wrong"); }}}));
  // The empty function is never called, because Add refuses the name before storing the method.
  EXPECT_FALSE(bridge.Add({"t.S.Add", nullptr})) << "a name bound twice is refused";
  std::string add = std::to_string(MethodId("t.S.Add"));
  std::string fails = std::to_string(MethodId("t.S.Fails"));
  // An empty answer stands for any error, where the text comes from the JSON library. The id -1 is
  // parsed as a signed number and so is no id at all, while 99999999999 is unsigned but does not
  // fit 32 bits, which gives a different error.
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"id":)" + add + R"(,"args":[2,3]})", R"({"result":5})"},
      {R"({"id":)" + fails + R"(,"args":[]})", R"({"error":"it went wrong"})"},
      {R"({"id":)" + add + R"(,"args":["2",3]})", ""},
      {R"({"id":)" + add + R"(,"args":[1]})", ""},
      {R"({"id":)" + add + R"(,"args":{"a":1}})", R"({"error":"the arguments must be a list"})"},
      {R"({"id":7,"args":[]})", R"({"error":"no bound method with id 7"})"},
      {R"({"id":-1})", R"({"error":"a call needs a method id"})"},
      {R"({"id":99999999999})", R"({"error":"no bound method with id 99999999999"})"},
      {R"([1,2])", R"({"error":"a call needs a method id"})"},
      {R"(not json)", ""},
  };
  for (const auto& c : cases) {
    std::string answer = bridge.Call(c.request);
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with(R"({"error":)")) << c.request << " -> " << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.request;
    }
  }
}

}  // namespace
}  // namespace kivo::webview
