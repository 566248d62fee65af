// A test fixture with a user signed in to the stand-in services: a refresh
// token saved in memory, user details loaded through the short client, and
// a transfer client on the same pool. Time is a fake clock whose wall time
// the services also stamp their tokens with. Header-only, for tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/clock.h"
#include "pkg/httpclient/client.h"
#include "pkg/login/credentials.h"
#include "pkg/login/user_details.h"

namespace kivo::fake::testing {

class SignedInTest : public FakeServicesTest {
 protected:
  Options ServicesOptions() override {
    clock_.SetWallTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    Options options;
    options.now = [this] { return clock_.WallNow(); };
    return options;
  }

  // A fixture that adds its own SetUp calls this first and returns when
  // HasFatalFailure().
  void SetUp() override {
    FakeServicesTest::SetUp();
    if (HasFatalFailure()) return;
    auto pool = TrustingTransport();
    short_.emplace(pool, std::chrono::seconds(30));
    transfer_.emplace(pool, std::nullopt);
    ASSERT_TRUE(credentials_->Save({services_->IssueRefreshToken(), "user-1", "", ""}));
    login::UserDetailsOptions user;
    user.domains = &*domains_;
    user.client = &*short_;
    user.credentials = credentials_;
    user.clock = &clock_;
    user_ = login::LoadUserDetails(user);
    ASSERT_TRUE(user_->SignedIn());
  }

  base::FakeClock clock_;
  std::optional<httpclient::Client> short_;
  std::optional<httpclient::Client> transfer_;
  std::shared_ptr<login::MemoryCredentials> credentials_ = std::make_shared<login::MemoryCredentials>();
  std::shared_ptr<login::UserDetails> user_;
};

}  // namespace kivo::fake::testing
