/*
 * Runs the overlay host from its command line to its exit code. RunHost attaches the link to Kivo,
 * parses the options and calls Run, which takes the token, the graphics device, the browser
 * runtime, a message window and the overlay manager in that order, each failure ending the
 * start-up. From then on a message loop drives everything: HostWndProc hands pipe messages and
 * timer ticks to the manager until a quit is posted. Teardown removes the manager before the
 * runtime and the graphics device, and the link is stopped last.
 */
#include "host_main.h"

#include <memory>

#include "gpu_device.h"
#include "json_helpers.h"
#include "log.h"
#include "overlay_manager.h"
#include "text.h"
#include "win32/windows.h"

namespace kivo::overlay_host {

using namespace win32;

namespace {

constexpr char16_t kHostClass[] = u"KivoOverlayHost";
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 250;
constexpr int kTokenWaitMs = 10000;

// Owned by RunHost for the whole run; the message window's user data.
struct StartupState {
  // Declared before the manager, which is built on this link: members are destroyed in reverse
  // order, so the link outlives it.
  Control link;
  std::unique_ptr<OverlayManager> manager;
};

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// An absent option and one given as "--name=" both come back empty, so callers treat them alike.
std::u16string OptionOr(const Options& options, const std::u16string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::u16string() : it->second;
}

LRESULT HostWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive while the window is being created, since Run stores the pointer
  // only afterwards.
  auto* state = reinterpret_cast<StartupState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_TIMER:
      if (wParam == kTickTimer && state && state->manager) state->manager->Tick();
      return 0;
    case WM_PIPE_MESSAGE: {
      // The message carries ownership of a heap string. Taking it before the checks frees it on
      // the early return as well.
      std::unique_ptr<std::string> body(reinterpret_cast<std::string*>(lParam));
      if (!state || !state->manager) return 0;
      const nlohmann::json value = ParseMessage(*body);
      if (value.is_discarded()) {
        Log(kWarn, "main: unreadable message from Kivo");
      } else if (!state->manager->Handle(value)) {
        Log(kInfo, "main: shutdown requested");
        PostQuitMessage(0);
      }
      return 0;
    }
    case WM_PIPE_CLOSED:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Frames still queued when the loop ended own their buffers.
void DropQueuedFrames() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message == WM_PIPE_MESSAGE) delete reinterpret_cast<std::string*>(msg.lParam);
}

HWND CreateMessageWindow() {
  // A window class can be registered only once per process, so later calls skip it; a failed
  // registration is tried again.
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostWndProc;
    wc.lpszClassName = kHostClass;
    registered = RegisterClassW(&wc) != 0;
    if (!registered) return nullptr;
  }
  return CreateWindowExW(0, kHostClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// The data token, which the desktop program sends as its first message
// rather than on the command line that every local user can read.
std::string ReceiveToken(Control& link) {
  const std::optional<std::string> body = link.ReceiveFirst(kTokenWaitMs);
  if (!body) return {};
  const nlohmann::json value = ParseMessage(*body);
  // The object test comes first because value() throws on other JSON types. The null default makes
  // a missing type simply unequal to "token".
  if (!value.is_object() || value.value("type", nlohmann::json()) != "token") return {};
  const nlohmann::json token = value.value("token", nlohmann::json());
  return token.is_string() ? token.get<std::string>() : std::string();
}

// Returns 2 without stdin/stdout, 1 for other start-up failures, and otherwise the message loop's
// quit code.
int Run(StartupState& state, bool attached, const Options& options, HostServices& services) {
  if (const std::u16string logFile = OptionOr(options, u"log-file"); !logFile.empty()) SetLogFile(logFile);
  Log(kInfo, "main: KivoOverlay starting");
  if (!attached) {
    Log(kError, "main: no stdin/stdout from Kivo; the host is started by Kivo only");
    return 2;
  }
  const std::optional<std::uint16_t> port = ParsePort(OptionOr(options, u"data-port"));
  const std::u16string webRoot = OptionOr(options, u"web-root");
  const std::u16string cacheDir = OptionOr(options, u"cache-dir");
  if (!port || webRoot.empty() || cacheDir.empty()) return ReportStartupError(state.link, "missing arguments");
  // Waits up to ten seconds, so the command line is checked first and a bad one fails at once.
  const std::string token = ReceiveToken(state.link);
  if (token.empty()) return ReportStartupError(state.link, "missing arguments");
  if (!GetGpuDevice()) return ReportStartupError(state.link, "No usable graphics device for overlays");
  const Host host{ExeDir(), webRoot, cacheDir, *port, options.count(u"devtools") > 0};
  if (const auto started = services.runtime->Initialize(host); !started)
    return ReportStartupError(state.link, "The overlay browser engine could not start: " + started.error());

  HWND window = CreateMessageWindow();
  if (!window) {
    Log(kError, "main: the message window could not be created (%lu)", static_cast<unsigned long>(GetLastError()));
    // The runtime's thread is not left running into the process's end.
    services.runtime->Shutdown(1);
    return 1;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
  state.manager = std::make_unique<OverlayManager>(state.link, StageUrl(*port, token), services.stageFactory);
  SetTimer(window, kTickTimer, kTickMs, nullptr);
  // Without its reader the host would never hear Kivo: it tears down instead.
  const bool linked = state.link.Start(window);
  int quitCode = 1;
  if (linked) {
    // The ready message goes out only once the reader has started, so Kivo is not told to talk to
    // a host that cannot hear it.
    state.link.Send({{"type", "ready"}, {"protocol", 3}});
    Log(kInfo, "main: ready");
    MSG msg;
    BOOL got;
    // GetMessageW returns 0 for a quit and -1 for an error; testing only for non-zero would keep
    // looping on errors.
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    quitCode = got == 0 ? static_cast<int>(msg.wParam) : 1;
  }

  Log(kInfo, "main: shutting down");
  KillTimer(window, kTickTimer);
  // From here HostWndProc finds no manager, so a late pipe message is freed without being handled.
  state.manager.reset();
  const int exitCode = quitCode;
  services.runtime->Shutdown(exitCode);
  ReleaseGpuDevice();
  DestroyWindow(window);
  Log(kInfo, "main: done");
  return exitCode;
}

}  // namespace

// Starts at 1 to skip the program name. Only the first "=" splits, so "--web-root=a=b" yields
// "a=b", while a bare "--devtools" yields "1". Arguments without the leading dashes are ignored,
// and the last of several equal names wins.
Options ParseArgs(std::span<const std::u16string> args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::u16string_view arg = args[i];
    if (arg.size() < 2 || !arg.starts_with(u"--")) continue;
    const std::u16string_view rest = arg.substr(2);
    const std::size_t eq = rest.find(u'=');
    const std::u16string_view name = rest.substr(0, eq);
    const std::u16string_view value = eq == std::u16string_view::npos ? std::u16string_view(u"1") : rest.substr(eq + 1);
    options.insert_or_assign(std::u16string(name), std::u16string(value));
  }
  return options;
}

// Accepts leading white space and a sign, and ignores whatever follows the digits: " +8080x" gives
// 8080. Empty text leaves the value at 0 and is refused like any other number outside 1 to 65535.
std::optional<std::uint16_t> ParsePort(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::uint32_t value = 0;
  // Capping at 65536 keeps the product within 32 bits however many digits follow, and still leaves
  // the value out of range: "99999" ends as 65536 and is refused.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(text[i] - u'0'), 65536);
  if (negative || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::u16string ExeDir() {
  WCHAR buffer[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
  // A failed call returns length 0, which makes the whole result empty.
  std::u16string path(buffer, n);
  std::size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

// Returns the exit code itself, so Run can log, tell Kivo and leave in one statement.
int ReportStartupError(Link& link, const std::string& message) {
  Log(kError, "main: %s", LogText(message).c_str());
  link.Send({{"type", "error"}, {"message", message}});
  return 1;
}

std::string StageUrl(std::uint16_t port, const std::string& token) {
  std::string url = "kivo-widget://stage/index.html?port=";
  url.append(std::to_string(port)).append("&token=").append(token);
  return url;
}

int RunHost(std::span<const std::u16string> args, HostServices& services) {
  StartupState state;
  const bool attached = services.attachStdio(state.link);
  const Options options = ParseArgs(args);
  const int code = Run(state, attached, options, services);
  state.manager.reset();
  // The link stops before the queue is drained; a reader still posting afterwards would leave
  // buffers that nobody deletes.
  state.link.Stop();
  DropQueuedFrames();
  return code;
}

}  // namespace kivo::overlay_host
