// Flattening a live-timing state into "add" operations.
#include "pkg/livetiming/delta.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/livetiming/data_json.h"

namespace kivo::livetiming {
namespace {

using Json = nlohmann::ordered_json;

// Encodes each operation, so the key order op, path, value is checked too, and sorts the texts so
// that a test need not depend on the order of the walk.
std::vector<std::string> Texts(const std::vector<DeltaData>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(base::EncodeJson(op));
  std::ranges::sort(out);
  return out;
}

TEST(CalculateDeltaData, FlattensObjectsAndListsIntoPaths) {
  // The input has one case for each branch of the walk: nested objects, lists of objects, a list
  // inside a list entry, and an empty object and list that must leave no trace. The value of `big`
  // is 2 to the 64th less 1, which fits only an unsigned 64-bit number and must not turn into a
  // rounded floating-point one.
  auto state = base::ParseOrderedJson(
      R"({"rpm": 7200.5, "gear": 3, "name": "Spa", "drivers": [{"carIdx": 0, "laps": [1, 2.5]}, {"carIdx": 4}],
          "nested": {"a": {"b": "x"}}, "empty": {}, "none": [], "big": 18446744073709551615, "neg": -4})");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(Texts(CalculateDeltaData(*state)), (std::vector<std::string>{
                                                   R"({"op":"add","path":"/big","value":18446744073709551615})",
                                                   R"({"op":"add","path":"/drivers/0/carIdx","value":0})",
                                                   R"({"op":"add","path":"/drivers/0/laps/0","value":1})",
                                                   R"({"op":"add","path":"/drivers/0/laps/1","value":2.5})",
                                                   R"({"op":"add","path":"/drivers/1/carIdx","value":4})",
                                                   R"({"op":"add","path":"/gear","value":3})",
                                                   R"({"op":"add","path":"/name","value":"Spa"})",
                                                   R"({"op":"add","path":"/neg","value":-4})",
                                                   R"({"op":"add","path":"/nested/a/b","value":"x"})",
                                                   R"({"op":"add","path":"/rpm","value":7200.5})",
                                               }));
}

// The same values are tried at the top level and inside a list, since both go through the same
// recursive step.
TEST(CalculateDeltaData, BooleansAndNullsGiveNoOperation) {
  Json state = {{"live", true}, {"replay", false}, {"gone", nullptr}, {"list", {true, nullptr, 1}}};
  auto ops = CalculateDeltaData(state);
  ASSERT_EQ(ops.size(), 1u);
  // The 1 keeps its own index 2 although the two elements before it gave nothing.
  EXPECT_EQ(ops[0].Path, "/list/2");
  // A list or a bare text at the top level has no keys to start a path from.
  EXPECT_TRUE(CalculateDeltaData(Json::array({1, 2})).empty());
  EXPECT_TRUE(CalculateDeltaData(Json("text")).empty());
}

// JSON Pointer would write these keys as "a~1b" and "c~0d". Here they stay as they are, so "/a/b"
// may stand for the key "a/b" or for "b" inside "a".
TEST(CalculateDeltaData, KeysAreNotEscaped) {
  Json state = {{"a/b", 1}, {"c~d", "x"}};
  auto texts = Texts(CalculateDeltaData(state));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"op":"add","path":"/a/b","value":1})",
                                             R"({"op":"add","path":"/c~d","value":"x"})"}));
}

// Ties the count of operations to both field tables, so a changed table shows up here.
TEST(CalculateDeltaData, AWholeStateGivesOneOperationPerNumberAndText) {
  FullData state;
  // Two listed drivers and the pit-out driver make the three in the sum: 78 + 3 * 75 = 303
  // operations.
  state.Drivers.resize(2);
  auto ops = CalculateDeltaData(base::ToJsonValue(state));
  // 89 keys less 8 booleans, the empty sector list, the driver list and the
  // pit-out driver; each of the three drivers 84 keys less 2 booleans and 7 empty lists.
  EXPECT_EQ(ops.size(), (89u - 8u - 3u) + 3u * (84u - 2u - 7u));
}

}  // namespace
}  // namespace kivo::livetiming
