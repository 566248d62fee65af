// The telemetry upload operations the main window calls, registered by full
// name ("kivo-desktop/pkg/services/telemetryupload.Bindings.<Method>") and
// addressed by the 32-bit FNV-1a hash of that name. Each method takes the
// JSON argument list and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/bound_method.h"
#include "pkg/base/error.h"
#include "pkg/services/telemetryupload/client.h"

namespace kivo::telemetryupload {

inline constexpr std::string_view kBindingsName = "kivo-desktop/pkg/services/telemetryupload.Bindings";

using base::BoundMethod;

struct FileFilter {
  std::string DisplayName;
  std::string Pattern;
};

// What the platform's open-file dialog is asked for.
struct OpenFileDialogOptions {
  bool CanChooseFiles = true;
  bool CanChooseDirectories = false;
  bool AllowsMultipleSelection = false;
  bool CanCreateDirectories = true;
  bool ResolvesAliases = false;
  std::string Title;
  std::vector<FileFilter> Filters;
};

// The chosen path; a cancelled dialog fails with kDialogCancelled's text.
using OpenFileDialog = std::function<Result<std::string>(const OpenFileDialogOptions& options)>;
inline constexpr std::string_view kDialogCancelled = "cancelled by user";

nlohmann::ordered_json ToJson(const Status& status);

class Bindings {
 public:
  // REQUIRES: `client` outlives the bindings.
  Bindings(Client& client, OpenFileDialog dialog) : client_(client), dialog_(std::move(dialog)) {}
  std::vector<BoundMethod> Methods();

  // The dialog, then the import: false without an error when the dialog was
  // cancelled or gave no path, false with the dialog's other errors, and true
  // with the import's error otherwise.
  struct Added {
    bool Added = false;
    Result<void> Error;
  };
  Added AddIracingTelemetryFile();

 private:
  Client& client_;
  OpenFileDialog dialog_;
};

}  // namespace kivo::telemetryupload
