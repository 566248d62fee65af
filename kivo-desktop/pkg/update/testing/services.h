// A test fixture with the stand-in web services, HTTP clients that trust
// them, and helpers that serve the updater's answers. Header-only: tests
// include it, the programs never do.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/update/version.h"

namespace kivo::update::testing {

// Must equal the path that updater.cpp asks for, or the launcher's requests miss the replies set
// up here.
inline constexpr std::string_view kLatestUpdaterPath = "projects/kivo-updater-app/latest-versions";

inline std::string UpdaterFilePath(std::string_view version) {
  return "projects/kivo-updater-app/files/kivo-updater-app_" + std::string(version) + ".exe";
}

inline nlohmann::json VersionJson(const VersionInformation& v) {
  return {{"major", v.Major}, {"minor", v.Minor}, {"revision", v.Revision}, {"build", v.Build}};
}

inline fake::Reply Versions(const VersionInformation& latest, const VersionInformation& minimum = {}) {
  return fake::Reply::Json(200, {{"latestVersion", VersionJson(latest)}, {"minimumVersion", VersionJson(minimum)}});
}

class ServicesTest : public fake::testing::FakeServicesTest {
 protected:
  // A fatal failure in the base set-up returns only from that function, so it is checked here
  // before the transport is used. Both clients share that transport, but only `short_` gets
  // kShortLimit.
  void SetUp() override {
    FakeServicesTest::SetUp();
    if (HasFatalFailure()) return;
    auto transport = TrustingTransport();
    short_.emplace(transport, httpclient::kShortLimit);
    transfer_.emplace(transport, std::nullopt);
  }

  // The service's latest updater is `version`, served as `file`.
  void ServeUpdater(std::string_view version, std::string file) {
    auto parsed = VersionInformationFromString(version);
    ASSERT_TRUE(parsed.has_value());
    services_->SetDefault(fake::Service::kUpdates, std::string(kLatestUpdaterPath), Versions(*parsed));
    services_->SetDefault(fake::Service::kUpdates, UpdaterFilePath(version), fake::Reply::Status(200, std::move(file)));
  }

  // Counts requests for this version's file alone; version list requests have another path and
  // don't add to it.
  std::size_t Downloads(std::string_view version) const {
    return services_->Requests(fake::Service::kUpdates, UpdaterFilePath(version)).size();
  }

  // Optional because the clients can be built only after the base class has set itself up.
  std::optional<httpclient::Client> short_;
  std::optional<httpclient::Client> transfer_;
};

}  // namespace kivo::update::testing
