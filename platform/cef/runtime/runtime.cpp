/*
 * Holds the runtime's process-wide state and passes the real work to the engine that GetEngine
 * gives. CefInitialize runs the application's hooks, starts the engine and sets the flag that
 * browser creation and shutdown check. A resource request passes the client's hooks, then its
 * scheme and host pick a registered factory, which makes the handler. Scheme factories, run state
 * and the start-up report each have a lock of their own. Shutdown stores its exit code and last
 * words before it stops the engine, because EndProcessAtStop reads them if that stop fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cef/runtime/internal.h"
#include "pkg/base/mutex.h"

namespace cef {
namespace {

// A list that grows as it is written. Reading past the end, or an item that was not set, gives 0,
// false or an empty string.
class ListValue final : public CefListValue {
 public:
  std::size_t GetSize() override { return items_.size(); }
  // Numbers and booleans fill each other's field: SetInt(0, 5) makes GetBool(0) true, and a true
  // boolean reads as 1. Strings read as 0 and false, and neither of the others reads as text.
  bool SetInt(std::size_t i, int v) override { return Set(i, Item{Kind::kInt, v != 0, v, {}}); }
  bool SetBool(std::size_t i, bool v) override { return Set(i, Item{Kind::kBool, v, v ? 1 : 0, {}}); }
  bool SetString(std::size_t i, const CefString& v) override { return Set(i, Item{Kind::kString, false, 0, v}); }
  int GetInt(std::size_t i) override { return i < items_.size() ? items_[i].i : 0; }
  bool GetBool(std::size_t i) override { return i < items_.size() && items_[i].b; }
  CefString GetString(std::size_t i) override { return i < items_.size() ? items_[i].s : CefString(); }

 private:
  enum class Kind { kNull, kInt, kBool, kString };
  struct Item {
    Kind kind = Kind::kNull;
    bool b = false;
    int i = 0;
    std::string s;
  };
  bool Set(std::size_t i, Item item) {
    // Items may be set in any order: writing index 3 of an empty list makes four items, the first
    // three of them null.
    if (i >= items_.size()) items_.resize(i + 1);
    items_[i] = std::move(item);
    return true;
  }
  std::vector<Item> items_;
  IMPLEMENT_REFCOUNTING(ListValue);
};

class ProcessMessage final : public CefProcessMessage {
 public:
  explicit ProcessMessage(CefString name) : name_(std::move(name)), args_(CefListValue::Create()) {}
  CefString GetName() override { return name_; }
  // Hands out the message's own list and not a copy, so the sender fills the message by writing to
  // it.
  CefRefPtr<CefListValue> GetArgumentList() override { return args_; }

 private:
  CefString name_;
  CefRefPtr<CefListValue> args_;
  IMPLEMENT_REFCOUNTING(ProcessMessage);
};

// Owns the descriptor it is given and closes it at its end.
class FileReader final : public CefStreamReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { close(fd_); }
  // Counts like fread: it reads until the whole amount has come, and returns whole items. With
  // size 4 and n 3 but ten bytes left, all ten are read and the result is 2.
  std::size_t Read(void* ptr, std::size_t size, std::size_t n) override {
    const std::size_t want = size * n;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = read(fd_, static_cast<char*>(ptr) + got, want - got);
      // A signal broke off the read before any byte came; it is tried again, not taken for an
      // error.
      if (r < 0 && errno == EINTR) continue;
      // The end of the file and a read error both stop here, and what came before still counts.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    // The check keeps a zero item size from dividing by zero.
    return size ? got / size : 0;
  }

 private:
  int fd_;
  IMPLEMENT_REFCOUNTING(FileReader);
};

// Collects what the application appends, in order and with repeats kept. StartProcess hands it
// over empty, so the program's real arguments do not show in it.
class CommandLine final : public CefCommandLine {
 public:
  void AppendSwitch(const CefString& name) override { switches.emplace_back(name, ""); }
  void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
    switches.emplace_back(name, value);
  }
  bool HasSwitch(const CefString& name) override {
    for (auto& [n, v] : switches)
      if (n == name) return true;
    return false;
  }
  CefString GetSwitchValue(const CefString& name) override {
    // Searched from the back, so the last value appended for a name wins: 1 and then 2 reads as 2.
    for (auto it = switches.rbegin(); it != switches.rend(); ++it)
      if (it->first == name) return it->second;
    // A missing switch and one without a value both give an empty string; HasSwitch tells them
    // apart.
    return {};
  }
  std::vector<std::pair<std::string, std::string>> switches;
  IMPLEMENT_REFCOUNTING(CommandLine);
};

// Lives on StartProcess's stack and is passed by address, so the application must not keep the
// pointer. A scheme added twice keeps its first options, and the second call returns false.
class Registrar final : public CefSchemeRegistrar {
 public:
  bool AddCustomScheme(const CefString& scheme, int options) override {
    for (auto& [s, o] : schemes)
      if (s == scheme) return false;
    schemes.emplace_back(scheme, options);
    return true;
  }
  std::vector<std::pair<std::string, int>> schemes;
};

class Request final : public CefRequest {
 public:
  explicit Request(std::string url) : url_(std::move(url)) {}
  CefString GetURL() override { return url_; }

 private:
  std::string url_;
  IMPLEMENT_REFCOUNTING(Request);
};

class Task final : public CefTask {
 public:
  explicit Task(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Execute() override { fn_(); }

 private:
  std::function<void()> fn_;
  IMPLEMENT_REFCOUNTING(Task);
};

// Factories by scheme and domain. An entry with an empty domain serves every domain of its scheme
// that has no entry of its own.
struct Schemes {
  kivo::base::Mutex mu;
  std::map<std::pair<std::string, std::string>, CefRefPtr<CefSchemeHandlerFactory>> factories;
};
Schemes& Sch() {
  static Schemes s;
  return s;
}

// exitCode is what a refused start left for CefGetExitCode; exitCodeAtStop and lastWords are set
// by the shutdown, for EndProcessAtStop to use.
struct RuntimeState {
  kivo::base::Mutex mu;
  bool initialized = false;
  int exitCode = 0;
  int exitCodeAtStop = 1;
  std::function<void(const std::string&)> lastWords;
};
RuntimeState& Rt() {
  static RuntimeState s;
  return s;
}

// Apart from the runtime's lock, which its start holds while it reports.
struct StartupReports {
  kivo::base::Mutex mu;
  CefStartupReport report;
};
StartupReports& Reports() {
  static StartupReports r;
  return r;
}

// Maps extensions to types. The built-in entries win over the system's file, because try_emplace
// leaves an existing key alone; within the file, the first line to name an extension wins.
std::map<std::string, std::string> LoadMimeTypes() {
  std::map<std::string, std::string> types = {
      {"html", "text/html"},   {"htm", "text/html"},         {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},     {"json", "application/json"}, {"png", "image/png"},      {"svg", "image/svg+xml"},
      {"woff2", "font/woff2"}, {"woff", "font/woff"},        {"ttf", "font/ttf"},       {"wasm", "application/wasm"},
      {"txt", "text/plain"},   {"jpg", "image/jpeg"},        {"webp", "image/webp"},
  };
  // Where the file is missing the loop does not run, and the built-in types still serve.
  std::ifstream in("/etc/mime.types");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A line is a type and then its extensions: "image/png png apng" leaves png as it is and adds
    // apng. A type with no extension adds nothing.
    std::istringstream fields(line);
    std::string type, ext;
    fields >> type;
    while (fields >> ext) types.try_emplace(ext, type);
  }
  return types;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

CefRefPtr<CefListValue> CefListValue::Create() { return new ListValue(); }
CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) { return new ProcessMessage(name); }

CefRefPtr<CefStreamReader> CefStreamReader::CreateForFile(const CefString& fileName) {
  // Close-on-exec keeps the descriptor out of programs that this process starts.
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // A folder also opens for reading, so regular files are asked for by name. The check is on the
  // open descriptor, so it concerns the very file that will be read, even if the path changes
  // meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  return new FileReader(fd);
}

CefStreamResourceHandler::CefStreamResourceHandler(int statusCode, const CefString& statusText,
                                                   const CefString& mimeType, CefResponse::HeaderMap headerMap,
                                                   CefRefPtr<CefStreamReader> stream)
    : status_(statusCode),
      statusText_(statusText),
      mimeType_(mimeType),
      headers_(std::move(headerMap)),
      stream_(std::move(stream)) {}

bool CefParseURL(const CefString& url, CefURLParts& parts) {
  parts = {};
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(url[i])) return false;
  parts.spec = url;
  parts.scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  // The fragment goes before the query, because a question mark after the hash belongs to the
  // fragment: "x:a#b?c" has the fragment "b?c" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string::npos) {
    parts.query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.starts_with("//")) {
    rest.erase(0, 2);
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // A URL that ends after its host gets the path "/".
    parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // User name and password are dropped, up to the last at sign, so they reach neither host nor
    // origin.
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // A closing bracket marks an IPv6 address, whose own colons would be taken for the port's;
    // such an authority stays whole as the host.
    if (std::size_t pc = authority.rfind(':'); pc != std::string::npos && authority.find(']') == std::string::npos) {
      parts.port = authority.substr(pc + 1);
      authority.resize(pc);
    }
    parts.host = authority;
    parts.origin = parts.scheme + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port) + "/";
  } else {
    // Without "//" there is no host or origin: "about:blank" has just the path "blank".
    parts.path = rest;
  }
  return true;
}

// Takes the extension without its dot, in any ASCII letter case, and gives an empty string for an
// unknown one. The table is read once, at the first call.
CefString CefGetMimeType(const CefString& extension) {
  static const std::map<std::string, std::string> types = LoadMimeTypes();
  std::string lower = extension;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = types.find(lower);
  return it == types.end() ? CefString() : it->second;
}

// A null factory removes the entry; a second factory for the same pair replaces the first.
bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                     CefRefPtr<CefSchemeHandlerFactory> factory) {
  std::lock_guard lock(Sch().mu);
  if (factory)
    Sch().factories[{schemeName, domainName}] = factory;
  else
    Sch().factories.erase({schemeName, domainName});
  return true;
}

// The thread id is ignored: every task goes to the engine's UI thread. The callable holds a
// reference, so the task lives until it has run. False means there was no task or the engine did
// not take it.
bool CefPostTask(cef_thread_id_t, CefRefPtr<CefTask> task) {
  if (!task) return false;
  return internal::GetEngine().PostUi([task] { task->Execute(); });
}

bool CefCurrentlyOn(cef_thread_id_t) { return internal::GetEngine().OnUi(); }

bool CefBrowserHost::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, void*, void*) {
  if (!client) return false;
  {
    // The lock covers just the look at the flag, so the engine is not called with it held.
    std::lock_guard lock(Rt().mu);
    if (!Rt().initialized) return false;
  }
  return internal::GetEngine().CreateBrowser(windowInfo, client, url, settings);
}

// Returns -1 in the browser process, where the program should go on to CefInitialize; a
// sub-process runs to its end here and its exit code is returned. If the type is given twice, the
// last one counts.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void*) {
  std::string type;
  for (int i = 1; i < args.argc; ++i) {
    const std::string_view arg = args.argv[i];
    if (arg.starts_with("--type=")) type = std::string(arg.substr(7));
  }
  if (type.empty()) return -1;
  internal::StartProcess(type, application);
  return internal::GetEngine().RunSubProcess(type, application);
}

bool CefInitialize(const CefMainArgs&, const CefSettings& settings, CefRefPtr<CefApp> application, void*) {
  // Held through the engine's whole start, so a second caller waits and is then refused if the
  // first succeeded.
  std::lock_guard lock(Rt().mu);
  if (Rt().initialized) return false;
  internal::StartProcess("", application);
  int exitCode = 0;
  if (!internal::GetEngine().Start(settings, application, exitCode)) {
    // Kept for CefGetExitCode, which the program asks after a refused start.
    Rt().exitCode = exitCode;
    return false;
  }
  Rt().initialized = true;
  Rt().exitCode = 0;
  return true;
}

int CefGetExitCode() {
  std::lock_guard lock(Rt().mu);
  return Rt().exitCode;
}

void CefShutdown() { CefShutdownBeforeExit(1, nullptr); }

void CefShutdownBeforeExit(int exitCode, std::function<void(const std::string& why)> lastWords) {
  {
    std::lock_guard lock(Rt().mu);
    if (!Rt().initialized) return;
    // The flag falls before the engine stops: no new browser is accepted from here, and a second
    // shutdown returns at once.
    Rt().initialized = false;
    Rt().exitCodeAtStop = exitCode;
    Rt().lastWords = std::move(lastWords);
  }
  // Called without the lock, because EndProcessAtStop takes it when the engine's thread cannot be
  // joined.
  internal::GetEngine().Stop();
  // Cleared after the stop, since browsers that are still running may look factories up until
  // then.
  internal::ClearSchemeFactories();
}

void CefSetStartupReport(CefStartupReport report) {
  std::lock_guard lock(Reports().mu);
  Reports().report = std::move(report);
}

namespace internal {

void ReportStartup(cef_log_severity_t severity, const std::string& text) {
  CefStartupReport report;
  {
    std::lock_guard lock(Reports().mu);
    // Copied under the lock and called outside it, so that the report may itself call
    // CefSetStartupReport.
    report = Reports().report;
  }
  if (report)
    report(severity, text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

void EndProcessAtStop(const std::string& why) {
  int code = 1;
  std::function<void(const std::string&)> lastWords;
  {
    std::lock_guard lock(Rt().mu);
    code = Rt().exitCodeAtStop;
    lastWords = Rt().lastWords;
  }
  const std::string text = why + ": the process ends now (" + std::to_string(code) + ")";
  // On stderr too: a process without a log of its own still says why it ends.
  std::fprintf(stderr, "%s\n", text.c_str());
  if (lastWords) lastWords(text);
  // _exit flushes no stdio buffers, so they are written out first. It also skips exit handlers and
  // static destructors, which could pull shared state from under the thread that is still running.
  std::fflush(nullptr);
  _exit(code);
}

// Without an application the record holds just the type. Otherwise the hooks run in a fixed order,
// switches before schemes, and what they added is copied out.
ProcessRecord StartProcess(const std::string& type, CefRefPtr<CefApp> app) {
  ProcessRecord record{type, {}, {}};
  if (!app) return record;
  CefRefPtr<CommandLine> line(new CommandLine());
  app->OnBeforeCommandLineProcessing(type, line);
  Registrar registrar;
  app->OnRegisterCustomSchemes(&registrar);
  record.switches = line->switches;
  record.schemes = registrar.schemes;
  return record;
}

// Tries the exact domain first, then the scheme's entry with an empty domain. The returned
// reference keeps the factory alive even if its entry is removed meanwhile.
CefRefPtr<CefSchemeHandlerFactory> FindSchemeFactory(const std::string& scheme, const std::string& domain) {
  std::lock_guard lock(Sch().mu);
  auto it = Sch().factories.find({scheme, domain});
  if (it == Sch().factories.end()) it = Sch().factories.find({scheme, ""});
  return it == Sch().factories.end() ? nullptr : it->second;
}

void ClearSchemeFactories() {
  std::lock_guard lock(Sch().mu);
  Sch().factories.clear();
}

CefRefPtr<CefRequest> NewRequest(const std::string& url) { return new Request(url); }

CefRefPtr<CefTask> MakeTask(std::function<void()> fn) { return new Task(std::move(fn)); }

// A client with no request handler, or none for this resource, allows the load; just RV_CANCEL
// stops it. The hook gets no callback object, so its return value is the whole answer.
bool AllowLoad(CefRefPtr<CefClient> client, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
               CefRefPtr<CefRequest> request) {
  CefRefPtr<CefRequestHandler> rh = client ? client->GetRequestHandler() : nullptr;
  if (!rh) return true;
  bool disable = false;
  CefRefPtr<CefResourceRequestHandler> rrh =
      rh->GetResourceRequestHandler(browser, frame, request, false, false, "", disable);
  return !rrh || rrh->OnBeforeResourceLoad(browser, frame, request, nullptr) != RV_CANCEL;
}

// Has three outcomes: blocked set when the client cancelled; a handler when a factory made one;
// neither when the URL does not parse, no factory matches, or the factory gave null.
Resolved ResolveRequest(CefRefPtr<CefClient> client, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        const std::string& url) {
  Resolved out;
  CefRefPtr<CefRequest> request = NewRequest(url);
  // The hooks come first, so the client sees each request, even one whose URL does not parse or
  // has no factory.
  if (!AllowLoad(client, browser, frame, request)) {
    out.blocked = true;
    return out;
  }
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return out;
  if (CefRefPtr<CefSchemeHandlerFactory> factory = FindSchemeFactory(parts.scheme, parts.host))
    out.handler = factory->Create(browser, frame, parts.scheme, request);
  return out;
}

}  // namespace internal
}  // namespace cef
