/*
 * Notes opens, closes, settings pushes and layout changes in a shared record, with Open hooking
 * the windows' onChanged and the destructor unhooking it.
 */
#include "recording_stage.h"

#include "overlay_window.h"

namespace kivo::overlay_host {

RecordingStage::RecordingStage(std::shared_ptr<StageRecord> record) : record_(std::move(record)) {}

RecordingStage::~RecordingStage() {
  for (OverlayWindow* window : windows_) {
    window->onChanged = nullptr;
    window->onPointer = nullptr;
  }
  ++record_->closed;
}

bool RecordingStage::Open(const std::vector<OverlayWindow*>& windows, const std::string& url) {
  ++record_->opened;
  record_->url = url;
  record_->openedWith.clear();
  if (record_->failOpen) return false;
  windows_ = windows;
  for (OverlayWindow* window : windows_) {
    record_->openedWith.push_back(window->spec().instance);
    // Captures a bare pointer to the record, so the destructor must clear the callback, and the
    // windows must still exist then.
    window->onChanged = [record = record_.get()] { ++record->layouts; };
  }
  return true;
}

bool RecordingStage::Failed() const { return record_->failed; }

void RecordingStage::SendSettings(OverlayWindow& window) {
  record_->settingsPushed.push_back(window.spec().instance);
  ++record_->layouts;
}

}  // namespace kivo::overlay_host
