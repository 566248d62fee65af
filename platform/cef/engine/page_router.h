// The page half of the message router as both real engines run it: the
// document's script context, the page script's queries and cancels as calls
// of the router's window functions in it, and the answers as a script line
// for the page. Only how messages reach the page and back is each engine's.
// UI thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "cef/cef.h"

namespace cef::internal {

// The router's window functions as the host configures them.
inline constexpr char kQueryFunction[] = "kivoQuery";
inline constexpr char kCancelFunction[] = "kivoQueryCancel";
// What a page may ask: persistent queries open at once, and queries a
// second (as many at once); past either a query is answered with failure.
inline constexpr std::size_t kMaxPersistentQueries = 16;
inline constexpr double kQueriesPerSecond = 200;

// The page's script context as the renderer half of the router sees it.
class PageContext final : public CefV8Context {
 public:
  PageContext(CefRefPtr<CefFrame> frame, int id) : frame_(frame), id_(id), global_(CefV8Value::CreateObject()) {}
  CefRefPtr<CefFrame> GetFrame() override { return frame_; }
  CefRefPtr<CefV8Value> GetGlobal() override { return global_; }
  int GetIdentifier() override { return id_; }
  // The window functions hold the frame: dropping them ends that cycle.
  void Detach() {
    frame_ = nullptr;
    global_ = CefV8Value::CreateObject();
  }

 private:
  CefRefPtr<CefFrame> frame_;
  int id_;
  CefRefPtr<CefV8Value> global_;
  IMPLEMENT_REFCOUNTING(PageContext);
};

// The page's open queries: its query number to the router's request id.
class PageQueries {
 public:
  // Hands a query's answer on: (context, seq, success, text, code, message),
  // the context being the one that asked.
  using Answer = std::function<void(int, int, bool, const std::string&, int, const std::string&)>;

  // Calls the router's query function with onSuccess and onFailure that
  // hand their answer to `answer`.
  void Run(PageContext* context, int seq, const std::string& request, bool persistent, Answer answer);
  void Cancel(PageContext* context, int seq);
  // An answer came: a failure or a single query's ends the query.
  void Answered(int seq, bool success);
  void Clear() { open_.clear(); }
  std::size_t persistent() const;

 private:
  struct Open {
    int id = 0;
    bool persistent = false;
  };
  std::map<int, Open> open_;
};

// One browser's page half: the shown document's context and its open
// queries, answered by a script the browser runs in the page.
class PageRouter {
 public:
  // Runs a script in the page's main world, or nothing once the browser closed.
  using RunScript = std::function<void(const std::string& script)>;

  explicit PageRouter(RunScript runScript) : runScript_(std::move(runScript)) {}
  // Answers on their way hold this one's address.
  PageRouter(const PageRouter&) = delete;
  PageRouter& operator=(const PageRouter&) = delete;

  PageContext* Context() const { return context_.get(); }
  void Open(CefRefPtr<PageContext> context) { context_ = std::move(context); }
  // Forgets the document's queries and detaches its context.
  void Close();

  // A query of the page script's; `owner` holds this router, and an answer
  // still on its way keeps it alive.
  void Query(CefRefPtr<CefBaseRefCounted> owner, int seq, const std::string& request, bool persistent);
  void Cancel(int seq) { queries_.Cancel(context_.get(), seq); }

 private:
  void Answer(int seq, bool success, const std::string& text, int code, const std::string& message);
  // Takes one of the page's queries a second; false past the bounds.
  bool Admit(bool persistent);

  RunScript runScript_;
  double allowance_ = kQueriesPerSecond;
  std::chrono::steady_clock::time_point counted_ = std::chrono::steady_clock::now();
  CefRefPtr<PageContext> context_;
  PageQueries queries_;
};

// The script that gives the page its answer; the texts come base64-encoded,
// so no page text can end the script's literals.
std::string AnswerScript(int seq, bool success, int code, const std::string& text64, const std::string& message64);

}  // namespace cef::internal
