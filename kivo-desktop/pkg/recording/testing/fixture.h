// Shared helpers of the recording tests: a scratch folder, stint infos and
// writing whole stints through a store.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/store.h"

namespace kivo::recording::testing {

using ScratchDir = base::testing::ScratchDir;

inline ChannelInfo Ch(std::string name, channels::Type type) { return ChannelInfo{std::move(name), type}; }

inline StintInfo Info(std::vector<ChannelInfo> channels, std::string sessionKey = "123456",
                      std::int64_t sessionNum = 0) {
  StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = std::move(sessionKey);
  info.SessionNum = sessionNum;
  info.Source = "ibt";
  info.Channels = std::move(channels);
  return info;
}

// A row generator: the value of channel c at time t.
using RowFn = double (*)(double t, std::size_t c);

// Gives each channel its own offset so that mixed-up channels show: t = 2.5 gives 25 for channel 0
// and 28 for channel 3.
inline double Linear(double t, std::size_t c) { return t * 10 + static_cast<double>(c); }

// Writes `times` through a new stint and closes it; the finished info.
inline StintInfo WriteStint(Store& store, StintInfo info, const std::vector<double>& times, RowFn row = Linear,
                            std::vector<AttachedFile> files = {}) {
  auto writer = store.BeginStint(std::move(info));
  // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function returning void.
  // The test is marked failed and the caller gets an empty info.
  EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().message());
  if (!writer) return {};
  // Asked of the writer, since `info` was moved away above.
  std::size_t n = (*writer)->Info().Channels.size();
  std::vector<double> values(n);
  for (double t : times) {
    for (std::size_t c = 0; c < n; ++c) values[c] = row(t, c);
    auto ok = (*writer)->Append(t, values);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  }
  for (auto& f : files) (*writer)->Attach(std::move(f));
  auto ok = (*writer)->Close();
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  return (*writer)->Info();
}

// Multiplies instead of adding up, so rounding errors don't accumulate. Range(1, 0.5, 3) gives 1,
// 1.5 and 2; a count of zero or less gives an empty list.
inline std::vector<double> Range(double from, double step, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(from + step * i);
  return out;
}

// Paths are relative to `root` and sorted, because directory iteration has no set order and tests
// need a list they can compare. Folders themselves are left out.
inline std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kivo::recording::testing
