// The overlay service with a comparison source: the lap follows the session,
// the choice goes through the bindings and the state reports it.
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/overlays/bindings.h"
#include "pkg/overlays/service.h"
#include "pkg/overlays/testing/fake_comparison_source.h"

namespace kivo::overlays {
namespace {

using namespace std::chrono_literals;

// Tries f at once and then every 20 ms, 1500 times in all, so it gives up after about 30 s of real
// time. It returns false instead of failing by itself, which leaves the failure to the caller's
// assertion.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 1500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServiceComparison, TheLapFollowsTheSessionAndTheChoice) {
  base::testing::ScratchDir cache{"service-comparison"};
  auto hub = live::NewHub();
  auto source = std::make_shared<testing::FakeSource>();
  source->datapacks = std::vector<reference::Candidate>{testing::Pack("a", 80), testing::Pack("b", 90)};
  Options options;
  options.Hub = hub;
  options.Logger = base::NullLogger();
  options.CacheDir = options.LogDir = cache.path();
  options.Comparison = source;
  auto made = Service::New(std::move(options));
  ASSERT_TRUE(made);
  auto& service = **made;
  service.Start();
  auto comparison = [&] { return service.GetState().value().Comparison; };
  // With no session there is no car and track to compare on, so the state reports that instead of
  // a lap.
  EXPECT_EQ(comparison().Status, "noSession");

  live::Session session;
  session.Sim = "iracing";
  session.CarID = 5;
  hub->SetSession(session);
  // With nothing chosen yet the service settles on "a", made with 80, over "b", made with 90.
  ASSERT_TRUE(Eventually([&] { return comparison().Shown && comparison().Selected == "a"; }));

  Bindings bindings(service);
  auto methods = bindings.Methods();
  auto call = [&](std::string_view name, nlohmann::json args) {
    // Matches by the end of the name, so the prefix need not be known; the leading dot in the
    // argument keeps the match to a whole method name.
    for (auto& m : methods)
      if (m.Name.ends_with(name)) return m.Call(args);
    return Result<nlohmann::ordered_json>(std::unexpected(Error("no such method")));
  };
  ASSERT_TRUE(call(".SetComparisonLap", {"b"}));
  ASSERT_TRUE(Eventually([&] { return comparison().Shown && comparison().Selected == "b"; }));
  // An unknown id is refused, and the earlier choice of "b" survives both this and the refresh
  // below.
  EXPECT_EQ(call(".SetComparisonLap", {"zz"}).error().message(), "no comparison lap \"zz\" for this car and track");
  // The explicit empty array matters: a bare {} would become a JSON null, not an empty argument
  // list.
  ASSERT_TRUE(call(".RefreshComparisonLaps", nlohmann::json::array()));
  EXPECT_TRUE(Eventually([&] { return comparison().Shown && comparison().Selected == "b"; }));
  // Exactly 2 after one session, two choices and one refresh, so a choice must not cost a call
  // each time.
  EXPECT_EQ(source->key_calls, 2);
  service.Stop();
}

}  // namespace
}  // namespace kivo::overlays
