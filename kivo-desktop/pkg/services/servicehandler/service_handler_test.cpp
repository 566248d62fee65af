/*
 * Checks the service handler against fakes that write into one shared journal, so that log lines
 * and service calls can be compared in a single order. A test adds fake services, calls Start and
 * reads the journal back. Camera callbacks go to a fake game handler that only stores them.
 */
#include "pkg/services/servicehandler/service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::servicehandler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the callbacks it is given so that a test can count them; none of them is called.
class FakeGameHandler final : public GameHandler {
 public:
  void RegisterSetCamerasCallback(SetCamerasCallback callback) override { callbacks.push_back(std::move(callback)); }
  std::vector<SetCamerasCallback> callbacks;
};

// Writes what happens to it into a journal shared with the test's logger.
class FakeService final : public Service {
 public:
  // The journal is held by reference and has to outlive the service.
  FakeService(std::string id, std::vector<std::string>& journal, bool failRegistering = false)
      : id_(std::move(id)), journal_(journal), failRegistering_(failRegistering) {}

  std::string GetServiceId() const override { return id_; }
  Result<void> RegisterServiceHandler(ServiceHandler& handler) override {
    // Noted before the failure below, so a service that fails to register still shows that it was
    // reached.
    registeredWith = &handler;
    journal_.push_back("register " + id_);
    if (failRegistering_) return Fail("cannot register");
    return {};
  }
  void Start() override { journal_.push_back("start " + id_); }

  ServiceHandler* registeredWith = nullptr;

 private:
  std::string id_;
  std::vector<std::string>& journal_;
  bool failRegistering_;
};

// Writes each record as its level name and message, for example "INFO Starting services", into the
// journal the services use.
class JournalLogger final : public base::Logger {
 public:
  explicit JournalLogger(std::vector<std::string>& journal) : journal_(journal) {}
  // Every level is let through, so the journal misses no line because of its level.
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& record) override {
    journal_.push_back(std::string(base::LevelName(record.level)) + " " + record.message);
  }

 private:
  std::vector<std::string>& journal_;
};

class ServiceHandlerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the logger and the services that handler_ holds keep
  // references to it.
  std::vector<std::string> journal_;
  std::shared_ptr<FakeGameHandler> games_ = std::make_shared<FakeGameHandler>();
  std::unique_ptr<ServiceHandler> handler_ = NewServiceHandler(games_, std::make_shared<JournalLogger>(journal_));
};

TEST_F(ServiceHandlerTest, RegistersEachServiceThenStartsThemAllAfterTheLogLine) {
  auto sync = std::make_shared<FakeService>("setup_sync", journal_);
  auto upload = std::make_shared<FakeService>("telemetry_upload", journal_);
  ASSERT_TRUE(handler_->AddService(sync));
  ASSERT_TRUE(handler_->AddService(upload));
  EXPECT_EQ(sync->registeredWith, handler_.get());
  EXPECT_THAT(journal_, ElementsAre("register setup_sync", "register telemetry_upload"));
  // Emptied so that the positions checked below count from Start alone.
  journal_.clear();

  handler_->Start();
  ASSERT_EQ(journal_.size(), 3u);
  EXPECT_EQ(journal_[0], "INFO Starting services");
  // The log line must come first, but the services may follow in either order, as callers rely on
  // none.
  EXPECT_THAT(std::vector(journal_.begin() + 1, journal_.end()),
              ::testing::UnorderedElementsAre("start setup_sync", "start telemetry_upload"));
}

TEST_F(ServiceHandlerTest, ASecondServiceWithTheSameIdIsRefusedUntouched) {
  auto first = std::make_shared<FakeService>("setup_sync", journal_);
  auto second = std::make_shared<FakeService>("setup_sync", journal_);
  ASSERT_TRUE(handler_->AddService(first));
  Result<void> added = handler_->AddService(second);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "Service 'setup_sync' has already been added");
  // Still null, because the id is checked before the service is handed the handler.
  EXPECT_EQ(second->registeredWith, nullptr);

  journal_.clear();
  handler_->Start();
  EXPECT_THAT(journal_, ElementsAre("INFO Starting services", "start setup_sync"));
}

TEST_F(ServiceHandlerTest, StartWithoutServicesOnlyLogs) {
  handler_->Start();
  EXPECT_THAT(journal_, ElementsAre("INFO Starting services"));
}

TEST_F(ServiceHandlerTest, ARegistrationErrorStillFilesTheService) {
  // The last argument makes registering fail, yet AddService reports success and Start reaches the
  // service.
  ASSERT_TRUE(handler_->AddService(std::make_shared<FakeService>("telemetry_upload", journal_, true)));
  handler_->Start();
  EXPECT_THAT(journal_, ElementsAre("register telemetry_upload", "INFO Starting services", "start telemetry_upload"));
}

TEST_F(ServiceHandlerTest, CameraCallbacksGoToTheGameHandler) {
  EXPECT_THAT(games_->callbacks, IsEmpty());
  // Camera is only declared here, which is enough for a callback that takes the vector by
  // reference and does not look inside.
  handler_->RegisterSetCamerasCallback([](const std::vector<livetiming::Camera>&) {});
  handler_->RegisterSetCamerasCallback([](const std::vector<livetiming::Camera>&) {});
  EXPECT_EQ(games_->callbacks.size(), 2u);
}

}  // namespace
}  // namespace kivo::servicehandler
