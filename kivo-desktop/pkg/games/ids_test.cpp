// Standardised ids of a game's car and track, and fixed-width field text.
#include "pkg/games/ids.h"

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/json.h"
#include "pkg/games/testing/fake_game.h"

namespace kivo::games {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(DecodeBytes, StripsNulBytesAtBothEndsOnly) {
  std::string field = "Speed" + std::string(27, '\0');
  ASSERT_EQ(field.size(), 32u);
  EXPECT_EQ(DecodeBytes(field), "Speed");
  EXPECT_EQ(DecodeBytes(std::string(3, '\0') + "Lat" + std::string(2, '\0')), "Lat");
  // The explicit length keeps the NUL in the middle; without it the literal would end after the
  // "a".
  EXPECT_EQ(DecodeBytes(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(DecodeBytes(std::string(8, '\0')), "");
  EXPECT_EQ(DecodeBytes(std::string_view()), "");
  const std::uint8_t bytes[] = {'R', 'P', 'M', 0, 0};
  EXPECT_EQ(DecodeBytes(std::span<const std::uint8_t>(bytes)), "RPM");
}

// Text that must be JSON, as a value (null when it is not, failing the test).
Json Parsed(std::string_view text) {
  auto json = base::ParseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json.value_or(Json());
}

using StandardisedIdsTest = fake::testing::FakeServicesTest;

TEST_F(StandardisedIdsTest, AsksWithTheGamesKeysAndSimId) {
  httpclient::Client client(TrustingTransport(), 30s);
  // The reply has to be in place before the look-up below sends its request.
  services_->Script(
      fake::Service::kSimdata, "id-lookup",
      fake::Reply::Json(
          200, {{"ids", {{{"type", "car"}, {"standardisedId", 3}}, {{"type", "track"}, {"standardisedId", 4}}}}}));
  // The last argument, 3, is the sim id that both entries of the request must carry as simId.
  testing::FakeGame game("rf2", "rFactor2", 3);
  // A cache of the test's own: the default one is shared by the process, and an id already held
  // there could be answered without the request this test reads back.
  simdata::IdCache cache;
  auto ids = StandardisedIds(Context(), services_->Domains(), game, {7, 8, "Oreca", "Spa"}, client, cache);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (simdata::StandardIds{3, 4}));
  // at(0) throws when no request was sent, which fails the test here instead of reading past the
  // end of the list.
  auto sent = Parsed(services_->Requests(fake::Service::kSimdata, "id-lookup").at(0).body);
  // The car entry comes first and joins id and name with a slash, 7 and Oreca giving "7/Oreca".
  EXPECT_EQ(sent["ids"][0], (Json{{"type", "car"}, {"simId", 3}, {"id", "7/Oreca"}}));
  EXPECT_EQ(sent["ids"][1], (Json{{"type", "track"}, {"simId", 3}, {"id", "8/Spa"}}));
}

}  // namespace
}  // namespace kivo::games
