/*
 * Gathers per-vehicle telemetry callbacks into whole frames and copies scoring updates into a
 * second buffer. UpdateTelemetry opens a frame through StartFrame, appends records and closes it
 * through PublishFrame, normally once the frame holds as many vehicles as the last scoring update
 * reported. That count is read back from the scoring buffer, so the two paths meet there. Nothing
 * is written until Startup has created both buffers.
 */
#include "rf2_plugin.h"

#include "freestanding.h"

namespace rf2plugin {

bool mapGlobally = false;

namespace {

constexpr double kFrameWindow = 0.0199;
constexpr size_t kTelemetryRecords = 16;
constexpr size_t kScoringInfoAt = 12;
constexpr size_t kScoringVehiclesAt = 560;
// Lets ScoringVehicleCount read the count back out of the published ScoringInfoV01.
constexpr size_t kScoringNumVehiclesAt = kScoringInfoAt + offsetof(rf2::ScoringInfoV01, NumVehicles);
constexpr const char* kEnabled = " Enabled";
constexpr const char* kMapGlobally = "DedicatedServerMapGlobally";

// Offsets below are of the whole buffer; data() starts at byte 8.
template <class T>
void Put(SharedBuffer& b, size_t at, const T& value) {
  CopyBytes(b.data() + (at - 8), &value, sizeof value);
}

void PutBytes(SharedBuffer& b, size_t at, const void* src, size_t n) { CopyBytes(b.data() + (at - 8), src, n); }

void Caption(rf2::CustomVariableV01& var, const char* caption, int32_t current) {
  CopyText(var.Caption, sizeof var.Caption, caption);
  var.NumSettings = 2;
  var.CurrentSetting = current;
}

bool IsCaption(const rf2::CustomVariableV01& var, const char* caption) {
  return EqualIgnoringCase(var.Caption, sizeof var.Caption, caption);
}

}  // namespace

RF2Plugin::RF2Plugin()
    : telemetry_buffer_("$kivoRf2MM_Telemetry$", "$kivoRf2MM_TelemetryReady$", kTelemetrySize),
      scoring_buffer_("$kivoRf2MM_Scoring$", "$kivoRf2MM_ScoringReady$", kScoringSize) {}

RF2Plugin::~RF2Plugin() {
  telemetry_buffer_.Release();
  scoring_buffer_.Release();
}

void RF2Plugin::Startup(rf2::Long /*version*/) {
  // Create takes mapGlobally here, so AccessCustomVariable has to run earlier to have an effect.
  if (!telemetry_buffer_.Create(mapGlobally)) return;
  if (!scoring_buffer_.Create(mapGlobally)) return;
  started_ = true;
  Clear();
}

void RF2Plugin::Shutdown() {
  if (!started_) return;
  // Ends a frame still being assembled while its buffer exists; Release comes after.
  PublishFrame();
  started_ = false;
  SharedBuffer* const buffers[] = {&telemetry_buffer_, &scoring_buffer_};
  for (SharedBuffer* b : buffers) {
    b->Clear();
    b->Release();
  }
}

void RF2Plugin::StartSession() {
  if (started_) Clear();
}

void RF2Plugin::EndSession() {
  if (started_) PublishFrame();
}

void RF2Plugin::ExitRealtime() {
  if (started_) PublishFrame();
}

void RF2Plugin::Clear() {
  telemetry_buffer_.Clear();
  scoring_buffer_.Clear();
  frame_vehicle_count_ = 0;
  frame_time_ = -1;
  ZeroBytes(seen_ids_, sizeof seen_ids_);
}

void RF2Plugin::UpdateScoring(const rf2::ScoringInfoV01& info) {
  if (!started_) return;
  // Bounds the vehicle copy: 560 + 584 * 128 = 75312, exactly kScoringSize. The NumVehicles inside
  // the copied info stays unclamped.
  const int32_t n = Clamp(info.NumVehicles, 0, kMaxVehicles);
  scoring_buffer_.BeginWrite();
  PutBytes(scoring_buffer_, kScoringInfoAt, &info, sizeof info);
  if (info.Vehicle != nullptr) {
    PutBytes(scoring_buffer_, kScoringVehiclesAt, info.Vehicle,
             sizeof(rf2::VehicleScoringInfoV01) * static_cast<size_t>(n));
  }
  Put(scoring_buffer_, 8, static_cast<int32_t>(552 + 584 * n));
  scoring_buffer_.EndWrite();
}

int32_t RF2Plugin::ScoringVehicleCount() const {
  int32_t n = 0;
  CopyBytes(&n, scoring_buffer_.data() + (kScoringNumVehiclesAt - 8), sizeof n);
  return n;
}

void RF2Plugin::StartFrame(double t) {
  // Closes an unfinished frame first, so BeginWrite and EndWrite stay paired; it does nothing when
  // the last frame is already out.
  PublishFrame();
  ZeroBytes(seen_ids_, sizeof seen_ids_);
  frame_published_ = false;
  frame_vehicle_count_ = 0;
  frame_time_ = t;
  telemetry_buffer_.BeginWrite();
}

void RF2Plugin::UpdateTelemetry(const rf2::TelemInfoV01& info) {
  if (!started_) return;
  const double t = info.ElapsedTime;
  // Abs makes a clock that jumps back open a frame too. With a frame at 5, time 5.002 belongs to
  // it and 5.02 starts the next. The count test keeps the record write inside the buffer.
  if (Abs(t - frame_time_) >= kFrameWindow || frame_vehicle_count_ >= kMaxVehicles) {
    StartFrame(t);
  } else {
    frame_time_ = Min(frame_time_, t);
  }
  if (frame_published_) return;
  // Negative ids share key 0, and ids 512 apart collide: 3 and 515 both give 3, which ends the
  // frame like a repeat.
  const size_t key = static_cast<size_t>(Max(info.Id, 0)) % sizeof seen_ids_;
  if (seen_ids_[key] != 0) {
    PublishFrame();
    return;
  }
  seen_ids_[key] = 1;
  PutBytes(telemetry_buffer_, kTelemetryRecords + sizeof info * static_cast<size_t>(frame_vehicle_count_), &info,
           sizeof info);
  ++frame_vehicle_count_;
  if (frame_vehicle_count_ == ScoringVehicleCount()) PublishFrame();
}

void RF2Plugin::PublishFrame() {
  // Starts out true, so no EndWrite runs before the first StartFrame.
  if (frame_published_) return;
  Put(telemetry_buffer_, 12, frame_vehicle_count_);
  // Counts from byte 8: two 4-byte fields plus the records, so 2 vehicles give 3784.
  Put(telemetry_buffer_, 8, static_cast<int32_t>(8 + 1888 * frame_vehicle_count_));
  telemetry_buffer_.EndWrite();
  frame_published_ = true;
}

bool RF2Plugin::GetCustomVariable(rf2::Long i, rf2::CustomVariableV01& var) {
  switch (i) {
    case 0:
      Caption(var, kEnabled, 1);
      return true;
    case 1:
      Caption(var, kMapGlobally, 0);
      return true;
    default:
      return false;
  }
}

void RF2Plugin::AccessCustomVariable(rf2::CustomVariableV01& var) {
  if (IsCaption(var, kMapGlobally)) mapGlobally = var.CurrentSetting != 0;
}

void RF2Plugin::GetCustomVariableSetting(rf2::CustomVariableV01& var, rf2::Long i, rf2::CustomSettingV01& setting) {
  // For a foreign caption, setting is left untouched.
  if (!IsCaption(var, kEnabled) && !IsCaption(var, kMapGlobally)) return;
  CopyText(setting.Name, sizeof setting.Name, i == 0 ? "False" : "True");
}

}  // namespace rf2plugin
