/*
 * Pins the type codes, both tables and the carState bits to the values that other code and stored
 * files rely on. The catalogue is walked row by row to prove that position, ID and name agree,
 * then a sample of named constants is checked against literal text. Out-of-range IDs and unknown
 * type codes must give empty results.
 */
#include "pkg/channels/channels.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kivo::channels {
namespace {

TEST(TypeTest, SizesAndNamesIncludingUnknownCodes) {
  struct Case {
    int code;
    std::size_t size;
    std::string name;
  };
  for (const Case& c : {Case{0, 0, "type 0"}, Case{1, 1, "bool"}, Case{2, 4, "i32"}, Case{3, 8, "i64"},
                        Case{4, 4, "f32"}, Case{5, 8, "f64"}, Case{6, 0, "type 6"}, Case{255, 0, "type 255"}}) {
    // The enum has a fixed one-byte underlying type, so any code from 0 to 255 is a valid value of
    // it, named or not.
    Type type = static_cast<Type>(c.code);
    EXPECT_EQ(Size(type), c.size) << c.code;
    EXPECT_EQ(String(type), c.name) << c.code;
  }
}

TEST(CatalogueTest, RowsKeepTheirOrderAndEveryNameMapsBack) {
  auto catalogue = Catalogue();
  ASSERT_EQ(catalogue.size(), 67u);
  std::set<std::string_view> names;
  for (int i = 0; i < kNumChannels; ++i) {
    ID id{i};
    EXPECT_FALSE(id.Name().empty());
    EXPECT_EQ(id.String(), id.Name());
    // Compares addresses, so returning a copy of the row would fail even with equal contents.
    EXPECT_EQ(&id.Info(), &catalogue[i]);
    EXPECT_NE(Size(id.Type()), 0u) << id.Name();
    EXPECT_EQ(ByName(id.Name()), id);
    names.insert(id.Name());
  }
  // The set drops repeats, so two rows sharing a name would leave 66 entries.
  EXPECT_EQ(names.size(), 67u) << "names are unique";

  EXPECT_EQ(kThrottle.Name(), "throttle");
  EXPECT_EQ(kSteeringTorque.Info().Unit, "N*m");
  EXPECT_EQ(kAbsActive.Type(), Type::kBool);
  EXPECT_EQ(kGear.Type(), Type::kI32);
  EXPECT_EQ(kLatitude.Type(), Type::kF64);
  EXPECT_EQ(kLapTime.Type(), Type::kF64);
  EXPECT_EQ(kCarState.Type(), Type::kI64);
  EXPECT_EQ(kLapDistance.Info().Unit, "");
  EXPECT_EQ(kAirPressure.Info().Unit, "Hg");
  EXPECT_EQ(kLatAccel.Info().Unit, "m/s^2");
  EXPECT_EQ(kRpm.Info().Description, "Engine speed");
  EXPECT_EQ(kLap.Info().Description,
            "Lap number. Recordings: 1 at the stint's first sample, up by one at each lap split (CarLapSplit). "
            "Live: the sim's own lap counter");
  EXPECT_EQ(kFogLevel.Name(), "fogLevel");
  EXPECT_EQ(kFogLevel.value, 66);
}

TEST(CatalogueTest, LookupIsExactAndOutOfRangeIsEmpty) {
  EXPECT_EQ(ByName("fogLevel"), ID{66});
  EXPECT_EQ(ByName("Throttle"), std::nullopt);
  EXPECT_EQ(ByName(""), std::nullopt);
  EXPECT_EQ(ByName("throttle "), std::nullopt);
  // 67 is the first index past the table, which catches an off-by-one in the range check.
  for (int bad : {-1, 67, 1000}) {
    ID id{bad};
    EXPECT_EQ(id.Name(), "");
    EXPECT_EQ(id.String(), "");
    EXPECT_EQ(static_cast<int>(id.Type()), 0);
    EXPECT_EQ(id.Info().Unit, "");
  }
}

TEST(ConstantsTest, RowsAndOutOfRange) {
  ASSERT_EQ(Constants().size(), 10u);
  EXPECT_EQ(kRpmIdle.Name(), "rpmIdle");
  EXPECT_EQ(kFuelDensity.Info().Unit, "kg/l");
  EXPECT_EQ(kFuelMaxFraction.Info().Unit, "");
  EXPECT_EQ(kForwardGears.Name(), "forwardGears");
  EXPECT_EQ(ConstantID{9}, kForwardGears);
  EXPECT_EQ(ConstantID{10}.Name(), "");
  EXPECT_EQ(ConstantID{-1}.Info().Description, "");
}

// The sum 1 + 2 + 4 + 8 is reached only if no bit is shared; with CarContact at 4 the result would
// be 7.
TEST(CarStateTest, BitsAreDistinct) { EXPECT_EQ(CarLapSplit | CarInPitStall | CarOffTrack | CarContact, 15); }

}  // namespace
}  // namespace kivo::channels
