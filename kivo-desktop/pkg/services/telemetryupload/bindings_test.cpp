/*
 * Drives the bindings as the window would, by method name with JSON arguments, over a real upload
 * client. The fixture's dialog is a function that returns a preset answer and records the options
 * it was asked with, so no window is opened. Further checks look at the activity log, the events
 * sent to the window and the fake game's list of imported files.
 */
#include "pkg/services/telemetryupload/bindings.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/services/telemetryupload/testing/upload_fixture.h"

namespace kivo::telemetryupload {
namespace {

class BindingsTest : public testing::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // The base SetUp may have failed fatally and only returned from itself; there may be no
    // services to start a client on.
    if (HasFatalFailure()) return;
    StartClient(false);
  }

  // The methods by short name, over a dialog that answers `chosen`.
  std::map<std::string, BoundMethod> Methods(Result<std::string> chosen) {
    // Replaces any earlier Bindings object, and the import method captures that object, so a test
    // must use only the methods of its latest call.
    bindings_.emplace(*client_, [this, chosen](const OpenFileDialogOptions& options) {
      asked_ = options;
      return chosen;
    });
    std::map<std::string, BoundMethod> out;
    // Cuts the common prefix and the dot after it:
    // "kivo-desktop/pkg/services/telemetryupload.Bindings.GetLogs" becomes "GetLogs".
    for (BoundMethod& m : bindings_->Methods()) out.emplace(m.Name.substr(kBindingsName.size() + 1), std::move(m));
    return out;
  }

  std::optional<Bindings> bindings_;
  std::optional<OpenFileDialogOptions> asked_;
};

TEST_F(BindingsTest, EveryMethodUnderItsFullNameAndHash) {
  const auto methods = Methods(std::string());
  std::vector<std::string> names;
  for (const auto& [name, m] : methods) {
    names.push_back(name);
    EXPECT_EQ(m.Name, std::string(kBindingsName) + "." + name);
    EXPECT_EQ(m.Id, base::Fnv1a32(m.Name));
  }
  // The map iterates in key order, so the expected names are alphabetical and not in the order of
  // the table.
  EXPECT_EQ(names, (std::vector<std::string>{"AddIracingTelemetryFile", "GetLogs", "GetStatus", "GetUploadLapfiles",
                                             "GetUploadSetups", "GetUploadTelemetry", "SetUploadLapfiles",
                                             "SetUploadSetups", "SetUploadTelemetry"}));
  EXPECT_EQ(kBindingsName, "kivo-desktop/pkg/services/telemetryupload.Bindings");
}

TEST_F(BindingsTest, StatusSwitchesAndLogs) {
  auto methods = Methods(std::string());
  // No reason and no end time are set, so both keys are left out of the JSON.
  EXPECT_EQ(base::DumpJson(methods.at("GetStatus").Call({}).value()), R"({"state":"upToDate","waiting":0})");
  EXPECT_EQ(methods.at("GetUploadSetups").Call({}).value(), true);
  ASSERT_TRUE(methods.at("SetUploadSetups").Call({false}));
  EXPECT_EQ(methods.at("GetUploadSetups").Call({}).value(), false);
  // A string is not taken as a bool, and an empty list lacks the argument. Both fail before a
  // setter runs, so neither saves nor logs anything.
  EXPECT_FALSE(methods.at("SetUploadLapfiles").Call({"yes"}));
  EXPECT_FALSE(methods.at("SetUploadTelemetry").Call(nlohmann::json::array()));

  ASSERT_TRUE(methods.at("SetUploadTelemetry").Call({false}));
  EXPECT_EQ(base::DumpJson(methods.at("GetStatus").Call({}).value()), R"({"state":"off","waiting":0})");
  const auto logs = methods.at("GetLogs").Call({}).value();
  // One entry for the setups and one for the uploads; the two rejected calls above added none.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["msg"], "Setups won't be uploaded");
  EXPECT_EQ(logs[0]["level"], "INFO");
  EXPECT_EQ(logs[1]["msg"], "Uploads turned off");
  // The window hears the same entries and the status change.
  EXPECT_EQ(emitter_->Named("telemetryUploadLog").size(), 2u);
  EXPECT_EQ(base::DumpJson(emitter_->Named("telemetryUploadStatus").back()), R"({"state":"off","waiting":0})");
}

TEST_F(BindingsTest, AddIracingTelemetryFile) {
  // `chosen` is what the dialog answers and `imported` what the fake game answers. `added` is true
  // as soon as there is a path, even when the import then fails.
  struct Case {
    const char* name;
    Result<std::string> chosen;
    Result<void> imported;
    bool added;
    const char* error;  // null: none
    const char* logged;
  };
  const Case cases[] = {
      {"cancelled", Fail(std::string(kDialogCancelled)), {}, false, nullptr, nullptr},
      {"dialog failed", Fail("no display"), {}, false, "no display", nullptr},
      {"no path", std::string(), {}, false, nullptr, nullptr},
      {"imported",
       std::string("/home/u/telemetry/car_track 2024.ibt"),
       {},
       true,
       nullptr,
       "Added the laps from car_track 2024.ibt"},
      {"not telemetry", std::string("/home/u/notes.ibt"), Fail("not an iRacing telemetry file"), true,
       "not an iRacing telemetry file", "Couldn't add the laps from notes.ibt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the fake game are shared by all cases, so both are reset before each one.
    log_->Clear();
    iracing_->imported.clear();
    iracing_->import_result = c.imported;
    // Called only to rebuild bindings_ around this case's dialog; the returned map is not needed.
    Methods(c.chosen);
    const Bindings::Added added = bindings_->AddIracingTelemetryFile();
    EXPECT_EQ(added.Added, c.added);
    if (c.error) {
      ASSERT_FALSE(added.Error);
      EXPECT_EQ(added.Error.error().message(), c.error);
    } else {
      EXPECT_TRUE(added.Error);
    }
    // Without a path the game must not be asked to import at all.
    EXPECT_EQ(iracing_->imported.size(), c.added ? 1u : 0u);
    if (c.logged) {
      const auto found = log_->Find(c.logged);
      ASSERT_EQ(found.size(), 1u);
      // The success entry carries an activity kind and the failure warning does not, so the
      // attribute must be there exactly when the import worked.
      EXPECT_EQ(base::FindAttr(found[0], "activity") != nullptr, added.Error.has_value());
    } else {
      EXPECT_EQ(log_->Find("Added the laps from ").size() + log_->Find("Couldn't add the laps from ").size(), 0u);
      EXPECT_FALSE(log_->AllText().find("laps from") != std::string::npos);
    }
  }
  // Holds the options of the last case; they do not depend on what the dialog answers.
  ASSERT_TRUE(asked_);
  EXPECT_TRUE(asked_->CanChooseFiles);
  EXPECT_FALSE(asked_->CanChooseDirectories);
  EXPECT_FALSE(asked_->AllowsMultipleSelection);
  EXPECT_TRUE(asked_->CanCreateDirectories);
  EXPECT_FALSE(asked_->ResolvesAliases);
  EXPECT_EQ(asked_->Title, "");
  ASSERT_EQ(asked_->Filters.size(), 1u);
  EXPECT_EQ(asked_->Filters[0].DisplayName, "iRacing telemetry (*.ibt)");
  EXPECT_EQ(asked_->Filters[0].Pattern, "*.ibt");
}

TEST_F(BindingsTest, ImportWithoutAnIracingGame) {
  // A handler to which no game is added, so the lookup of "iracing" fails. It is declared before
  // the client, which keeps a plain pointer to it and so must be destroyed first.
  auto handler = std::make_unique<games::GameHandler>(log_, [this] {
    games::HandlerOptions options;
    options.clock = &games_clock_;
    return options;
  }());
  auto client = NewTelemetryUploadClient({.Logger = log_,
                                          .UserDetails = user_,
                                          .Games = handler.get(),
                                          .Domains = *domains_,
                                          .Recordings = nullptr,
                                          .SignedIn = [] { return std::string("user-1"); },
                                          .CacheDir = dir_.path(),
                                          .Settings = &settings_,
                                          .Clock = &clock_,
                                          .Transfer = &*transfer_,
                                          .Lookups = nullptr});
  Bindings bindings(*client, [](const OpenFileDialogOptions&) -> Result<std::string> { return "/x/a.ibt"; });
  log_->Clear();
  const Bindings::Added added = bindings.AddIracingTelemetryFile();
  // The dialog gave a path, so Added is true although the import never began.
  EXPECT_TRUE(added.Added);
  ASSERT_FALSE(added.Error);
  EXPECT_EQ(added.Error.error().message(), "Game 'iracing' not found");
  // The failed lookup returns before the import and its log lines, so the caller gets the error
  // and the log stays empty.
  EXPECT_TRUE(log_->Records().empty());
  handler->Stop();
}

}  // namespace
}  // namespace kivo::telemetryupload
