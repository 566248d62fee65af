/*
 * Drives the setup sync bindings the way the window does, by method name with a JSON argument
 * list. The fixture builds a client, attaches an emitter and files the bound methods under their
 * short names; Call and Dump then run them. Some tests look only at stored settings and argument
 * errors, while others serve a file list and a file and wait for it to arrive on disk. The
 * client's tasks run only in tests that call client_->Start, so no download can happen before
 * that.
 */
#include "pkg/services/setupsync/bindings.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/services/setupsync/testing/sync_fixture.h"

namespace kivo::setupsync {
namespace {

using testing::File;

class BindingsTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // A fatal failure in the base SetUp ends only that function, so it has to be checked before
    // its members are used.
    if (HasFatalFailure()) return;
    client_ = NewClient(user_);
    ASSERT_TRUE(client_);
    client_->SetApp(emitter_);
    bindings_.emplace(*client_);
    // Cuts off the binding name and the dot after it, leaving "Start" or "GetLogs". The key is a
    // separate string, made before the method is moved into the map.
    for (BoundMethod& m : bindings_->Methods()) methods_.emplace(m.Name.substr(kBindingsName.size() + 1), std::move(m));
  }

  Result<nlohmann::ordered_json> Call(const std::string& name, nlohmann::json args = nlohmann::json::array()) {
    // A misspelt name makes at() throw, which fails the test instead of passing as an error
    // result.
    return methods_.at(name).Call(args);
  }
  // Gives the answer as JSON text, or the message after "error: ", so that one string comparison
  // covers both outcomes.
  std::string Dump(const std::string& name, nlohmann::json args = nlohmann::json::array()) {
    auto result = Call(name, std::move(args));
    return result ? base::DumpJson(*result) : "error: " + result.error().message();
  }

  std::optional<Bindings> bindings_;
  std::map<std::string, BoundMethod> methods_;
};

TEST_F(BindingsTest, EveryMethodUnderItsFullNameAndHash) {
  std::vector<std::string> names;
  for (const auto& [name, m] : methods_) {
    names.push_back(name);
    EXPECT_EQ(m.Name, std::string(kBindingsName) + "." + name);
    EXPECT_EQ(m.Id, base::Fnv1a32(m.Name));
  }
  // The map sorts its keys, so this list is alphabetical and not in the order of the binding
  // table.
  EXPECT_EQ(names, (std::vector<std::string>{"GetAutoSyncFiles", "GetExampleLapfilePath", "GetExampleReplayPath",
                                             "GetExampleSetupPath", "GetFilterList", "GetLapfilePath", "GetLogs",
                                             "GetReplayPath", "GetSetupPath", "GetStatus", "SetAutoSyncFiles",
                                             "SetFilterListRule", "SetFilterListRules", "SetLapfilePath",
                                             "SetReplayPath", "SetSetupPath", "Start", "Stop"}));
}

TEST_F(BindingsTest, SettingsAndTemplates) {
  EXPECT_EQ(Dump("GetStatus"), R"({"isDownloading":false})");
  EXPECT_EQ(Dump("GetAutoSyncFiles"), "false");
  EXPECT_EQ(Dump("GetSetupPath"), R"("Tilv Academy/{{.TrackName}}")");
  EXPECT_EQ(Dump("GetReplayPath"), R"("Tilv Academy/{{.CarName}}")");

  // The braces make a JSON list, here with the typed folder as its single argument.
  const std::string example = Dump("GetExampleLapfilePath", {"Mine/{{.CarName}}"});
  EXPECT_NE(example.find(R"("template":)"), std::string::npos) << example;
  EXPECT_NE(example.find(R"("path":)"), std::string::npos) << example;
  // A text that fails its check gives only the error and stores nothing.
  EXPECT_TRUE(Dump("GetExampleSetupPath", {"C:\\elsewhere"}).starts_with("error: "));
  EXPECT_TRUE(Dump("SetSetupPath", {"C:\\elsewhere"}).starts_with("error: "));
  EXPECT_EQ(Dump("GetSetupPath"), R"("Tilv Academy/{{.TrackName}}")");
  // Without synced files, a new template is installed at once.
  auto saved = Call("SetReplayPath", {"Replays/{{.TrackName}}"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(Dump("GetReplayPath"), base::DumpJson(*saved));

  ASSERT_TRUE(
      Call("SetFilterListRule",
           {{{"carId", 7}, {"downloadSetups", false}, {"downloadLapfiles", true}, {"downloadReplays", false}}}));
  // A null argument and an absent one are refused alike, both before any rule is read.
  EXPECT_TRUE(Dump("SetFilterListRule", {nullptr}).starts_with("error: "));
  EXPECT_TRUE(Dump("SetFilterListRule").starts_with("error: "));
  // One more pair of braces than above: the single argument is itself a list, holding one rule.
  ASSERT_TRUE(
      Call("SetFilterListRules",
           {{{{"carId", 9}, {"downloadSetups", true}, {"downloadLapfiles", false}, {"downloadReplays", true}}}}));
  // Car 7 is still there after the list call, which brought only car 9: the rules are merged, not
  // replaced.
  EXPECT_EQ(Dump("GetFilterList"),
            R"({"7":{"carId":7,"downloadSetups":false,"downloadLapfiles":true,"downloadReplays":false},)"
            R"("9":{"carId":9,"downloadSetups":true,"downloadLapfiles":false,"downloadReplays":true}})");

  EXPECT_TRUE(Dump("SetAutoSyncFiles", {"on"}).starts_with("error: "));
  // No file list has been loaded in this test, so switching on finds nothing to queue.
  ASSERT_TRUE(Call("SetAutoSyncFiles", {true}));
  EXPECT_EQ(Dump("GetAutoSyncFiles"), "true");

  const auto logs = Call("GetLogs");
  ASSERT_TRUE(logs);
  ASSERT_FALSE(logs->empty());
  EXPECT_EQ((*logs)[0]["level"], "DEBUG");
  // SetApp connected the activity log to the emitter, so the events sent must match the stored
  // entries in number.
  EXPECT_EQ(emitter_->Count("setupSyncLog"), logs->size());
}

TEST_F(BindingsTest, StartQueuesEveryMissingFileWhateverAutoSyncSays) {
  // Auto sync is off by default, so loading this list queues nothing and the download has to come
  // from the "Start" call.
  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1)}));
  ServeFile("dp1", "s1", "f1", "setup one");
  client_->Start();
  ASSERT_TRUE(Logged("Received metadata"));
  ASSERT_TRUE(Call("Stop"));
  ASSERT_TRUE(Call("Start"));
  ASSERT_TRUE(Eventually([&] { return Present(SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto"); }));
  // The worker clears the status after writing the file, so the file can be visible a moment
  // earlier and the status has to be waited for.
  EXPECT_TRUE(Eventually([&] { return Dump("GetStatus") == R"({"isDownloading":false})"; }))
      << "not downloading once the last file is done";
}

// Without a file list, "Start" fetches one; when the service can't give it,
// the answer says so instead of finding nothing to download.
TEST_F(BindingsTest, StartWithoutAFileListSaysWhyItCannotSync) {
  // Makes each request for the file list fail, so the fetch that "Start" attempts cannot succeed.
  services_->SetDefault(fake::Service::kMember, std::string(testing::kListPath), fake::Reply::Status(503));
  auto refused = Call("Start");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("couldn't reach the setup sync service"), std::string::npos)
      << refused.error().message();
  // The text logged is the same one returned to the window.
  EXPECT_TRUE(log_->Has(refused.error().message()));
  // The call ends before the search for missing files, so this misleading line must not appear.
  EXPECT_FALSE(log_->Has("All files already downloaded"));

  ServeList(nlohmann::json::array({File("f1", "race.sto", 67, 1, 1)}));
  ServeFile("dp1", "s1", "f1", "setup one");
  // The worker that empties the queue runs only after this; the "Start" binding just fills the
  // queue.
  client_->Start();
  ASSERT_TRUE(Call("Start"));
  ASSERT_TRUE(Eventually([&] { return Present(SetupsOf("mx5 mx52016", "Lime Rock Park") / "race.sto"); }));
}

}  // namespace
}  // namespace kivo::setupsync
