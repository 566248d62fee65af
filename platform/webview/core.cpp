/*
 * Checks what pages pass to the framework's own methods before it reaches the application. Each
 * method from RuntimeService reads its arguments with Text or FileOptions, calls the App, and
 * turns the outcome into JSON or an error. The address check is not part of that path: a backend's
 * OpenURL has to call CheckWebURL itself.
 */
#include "webview/core.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "webview/runtime_script.h"

namespace kivo::webview {

Result<void> CheckWebURL(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return Fail("only http and https addresses can be opened");
  for (char c : url) {
    // Without the cast, bytes of UTF-8 text could be negative where char is signed and would count
    // as below the space.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail("the address has spaces or control characters");
  }
  return {};
}

namespace {

// Argument i has to be the last one: for i = 0 the list must hold exactly one item.
Result<std::string> Text(const nlohmann::json& args, std::size_t i) {
  if (args.size() != i + 1) return Fail(Errorf("expected {} argument(s), got {}", i + 1, args.size()));
  if (!args[i].is_string()) return Fail(Errorf("argument {} must be text", i + 1));
  return args[i].get<std::string>();
}

// No argument or a null one gives the default options. Unknown keys are ignored, but one value of
// the wrong type refuses the whole call.
Result<OpenFileOptions> FileOptions(const nlohmann::json& args) {
  if (args.size() > 1) return Fail(Errorf("expected at most 1 argument, got {}", args.size()));
  OpenFileOptions options;
  if (args.empty() || args[0].is_null()) return options;
  const nlohmann::json& in = args[0];
  if (!in.is_object()) return Fail("the options must be an object");
  if (auto title = in.find("title"); title != in.end()) {
    if (!title->is_string()) return Fail("title must be text");
    options.title = title->get<std::string>();
  }
  if (auto filters = in.find("filters"); filters != in.end()) {
    if (!filters->is_array()) return Fail("filters must be a list");
    for (const auto& f : *filters) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("patterns") ||
          !f["patterns"].is_array()) {
        return Fail("a filter needs a name and a list of patterns");
      }
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& p : f["patterns"]) {
        if (!p.is_string()) return Fail("a pattern must be text");
        filter.patterns.push_back(p.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

Result<nlohmann::ordered_json> Nothing(Result<void> done) {
  if (!done) return Fail(std::move(done.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

// The methods hold `app` by reference, so the service must not be called after the application is
// gone.
Service RuntimeService(App& app) {
  return {
      {std::string(kOpenURLMethod),
       [&app](const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
         auto url = Text(args, 0);
         if (!url) return Fail(std::move(url.error()));
         return Nothing(app.OpenURL(*url));
       }},
      {std::string(kOpenFileMethod),
       [&app](const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
         auto options = FileOptions(args);
         if (!options) return Fail(std::move(options.error()));
         auto path = app.OpenFile(*options);
         // A dismissed dialog comes this way too: the page gets an error, not an empty path.
         if (!path) return Fail(std::move(path.error()));
         return nlohmann::ordered_json(*path);
       }},
      {std::string(kSetClipboardTextMethod),
       [&app](const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
         auto text = Text(args, 0);
         if (!text) return Fail(std::move(text.error()));
         return Nothing(app.SetClipboardText(std::move(*text)));
       }},
  };
}

Result<std::unique_ptr<SingleInstance>> StartSingleInstance(const AppOptions& options,
                                                            std::function<HandOver(SecondInstanceData)> on_message) {
  // Success with a null pointer, so callers must test the Result and not the pointer for failure.
  if (!options.single_instance) return nullptr;
  return ClaimSingleInstance(*options.single_instance, std::move(on_message));
}

}  // namespace kivo::webview
