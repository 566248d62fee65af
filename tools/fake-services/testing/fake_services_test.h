// A test fixture that starts the stand-in services for each test and makes
// HTTP clients that trust their CA. Header-only: tests include it, the
// programs never do.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"

namespace kivo::fake::testing {

class FakeServicesTest : public ::testing::Test {
 protected:
  // What the services start with; a fixture overrides it to change them.
  virtual Options ServicesOptions() { return {}; }

  // A fixture that adds its own SetUp calls this first and returns when
  // HasFatalFailure().
  void SetUp() override {
    auto started = FakeServices::Start(ServicesOptions());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    services_ = std::move(*started);
    domains_.emplace(services_->Domains());
  }

  // `options` with the services' CA trusted.
  httpclient::Options Trusting(httpclient::Options options = {}) const {
    options.ca_pem = services_->CaPem();
    return options;
  }

  std::shared_ptr<httpclient::Transport> TrustingTransport(httpclient::Options options = {}) const {
    return std::make_shared<httpclient::Transport>(Trusting(std::move(options)));
  }

  std::unique_ptr<FakeServices> services_;
  std::optional<domains::Manager> domains_;
};

}  // namespace kivo::fake::testing
