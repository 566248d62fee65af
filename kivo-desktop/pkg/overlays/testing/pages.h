// A small overlay page tree in a scratch folder: the stage page and the
// shipped pedal trace and live delta manifests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::overlays::testing {

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WritePages(const std::filesystem::path& root) {
  const std::filesystem::path shipped = std::filesystem::path(KIVO_SOURCE_DIR) / "kivo-desktop/overlays/web/widgets";
  WriteText(root / "stage/index.html", "<!doctype html>");
  for (const char* id : {"pedal-trace", "live-delta"}) {
    WriteText(root / "widgets" / id / "manifest.json", ReadText(shipped / id / "manifest.json"));
    WriteText(root / "widgets" / id / "main.js", "export {};");
  }
}

}  // namespace kivo::overlays::testing
