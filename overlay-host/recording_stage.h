// A stage that records what the manager asks of it and draws nothing; it
// stands in until the embedded browser's stage is built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stage.h"

namespace kivo::overlay_host {

// Outlives the stages that write it, so a test can read it after a rebuild.
struct StageRecord {
  int opened = 0;
  int closed = 0;
  int layouts = 0;
  std::vector<std::string> openedWith;  // instances of the last Open, in order
  std::string url;
  std::vector<std::string> settingsPushed;  // instances, in order
  bool failOpen = false;
  bool failed = false;
};

class RecordingStage final : public Stage {
 public:
  explicit RecordingStage(std::shared_ptr<StageRecord> record);
  ~RecordingStage() override;
  bool Open(const std::vector<OverlayWindow*>& windows, const std::string& url) override;
  bool Failed() const override;
  void SendSettings(OverlayWindow& window) override;

 private:
  std::shared_ptr<StageRecord> record_;
  std::vector<OverlayWindow*> windows_;
};

}  // namespace kivo::overlay_host
