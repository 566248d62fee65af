/*
 * Works out how large an overlay widget is and how that changes when a part is switched. FitSize
 * applies the limits, with the ratio MinAspectRatio leaves for the parts that are on, and
 * OverlaySize feeds it the stored or default size. ShowPart starts from that size, moves the width
 * and fits again under the new values before it writes to the entry.
 */
#include "pkg/overlays/size.h"

#include <algorithm>
#include <cmath>

namespace kivo::overlays {

namespace {

bool PartOn(const Values& values, const Setting& s) {
  auto it = values.find(s.Id);
  // An id missing from the values counts as off.
  return it != values.end() && it->second == true;
}

std::int64_t RoundHalfAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

}  // namespace

double MinAspectRatio(const Manifest& m, const Values& values) {
  double r = m.Size.MinAspectRatio;
  if (r <= 0) return 0;
  for (const Setting& s : m.Settings) {
    if (s.Part && !PartOn(values, s)) r -= s.Part->LeastWidth() / m.Size.Height;
  }
  return std::max(r, 0.0);
}

Size FitSize(const Manifest& m, Size size, const Values& values) {
  const double r = MinAspectRatio(m, values);
  auto [w, h] = size;
  h = std::max<std::int64_t>(h, m.Size.MinHeight);
  // Height is settled first because the ratio derives the least width from it: at 2.6, 300x500
  // capped to 400 high becomes 1040 wide.
  if (m.Size.MaxHeight > 0 && h > m.Size.MaxHeight) h = m.Size.MaxHeight;
  w = std::max<std::int64_t>(w, m.Size.MinWidth);
  if (r > 0) {
    // The small subtraction stops rounding noise just above a whole number from adding a pixel.
    w = std::max(w, static_cast<std::int64_t>(std::ceil(static_cast<double>(h) * r - 0.000001)));
    // The host limits the height to trunc(w / r) in single precision; grow the
    // width until a fitted size passes that limit unchanged.
    const float rf = static_cast<float>(r);
    while (h > m.Size.MinHeight && static_cast<std::int64_t>(std::trunc(static_cast<float>(w) / rf)) < h) ++w;
  }
  return {w, h};
}

Size OverlaySize(const Manifest& m, const WidgetConfig* entry, const Values& values) {
  Size size{m.Size.Width, m.Size.Height};
  if (entry != nullptr && entry->Width > 0 && entry->Height > 0) size = {entry->Width, entry->Height};
  return FitSize(m, size, values);
}

Result<void> ShowPart(const Manifest& m, WidgetConfig& entry, bool on, const Setting& setting) {
  Values values = m.SettingValues(entry.Settings);
  if (PartOn(values, setting) == on) return {};
  auto parts_on = [&] {
    return std::ranges::count_if(m.Settings, [&](const Setting& s) { return s.Part && PartOn(values, s); });
  };
  if (!on && parts_on() <= 1) return Fail(std::string(kLastPartText));
  // Taken before the toggle enters values, so the old ratio still applies here.
  const Size current = OverlaySize(m, &entry, values);
  const double scale = static_cast<double>(current.Height) / m.Size.Height;
  values[setting.Id] = on;

  bool has_stretching = false, stretching_on = false;
  double widths_on = 0;
  for (const Setting& s : m.Settings) {
    if (!s.Part) continue;
    if (s.Part->Stretches()) {
      has_stretching = true;
      stretching_on = stretching_on || PartOn(values, s);
    }
    if (PartOn(values, s)) widths_on += s.Part->Width;
  }
  std::int64_t w = current.Width;
  const std::int64_t step = RoundHalfAway(scale * setting.Part->Width);
  // A stretching part that is on may have any width, so the total only moves by the switched
  // part's scaled width.
  if (!has_stretching || stretching_on) {
    w = on ? w + step : w - step;
  } else {
    // Nothing left on can stretch, so the width is rebuilt from the base and the fixed parts.
    w = RoundHalfAway(scale * (m.PartsBase + widths_on));
  }
  const Size fitted = FitSize(m, {w, current.Height}, values);
  entry.Width = fitted.Width;
  entry.Height = fitted.Height;
  entry.Settings[setting.Id] = on;
  return {};
}

}  // namespace kivo::overlays
