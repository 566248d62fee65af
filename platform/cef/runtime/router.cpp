// The message router on both sides, and the script values it works with.
#include <map>
#include <memory>

#include "cef/cef_message_router.h"

namespace cef {
namespace {

// One class stands for every kind of script value. The kind is set at construction and does not
// change; it decides which of the fields below carries meaning.
class V8Value final : public CefV8Value {
 public:
  enum class Kind { kUndefined, kBool, kInt, kString, kObject, kFunction };
  explicit V8Value(Kind kind) : kind_(kind) {}
  bool IsUndefined() override { return kind_ == Kind::kUndefined; }
  bool IsBool() override { return kind_ == Kind::kBool; }
  bool IsInt() override { return kind_ == Kind::kInt; }
  bool IsString() override { return kind_ == Kind::kString; }
  // A function counts as an object too, so SetValue accepts members on it and HasValue can find
  // them.
  bool IsObject() override { return kind_ == Kind::kObject || kind_ == Kind::kFunction; }
  bool IsFunction() override { return kind_ == Kind::kFunction; }
  // The three getters do not check the kind: a value of another kind gives the field's default
  // (false, 0 or empty), and a function gives its own name as its string value. Callers ask
  // IsBool, IsInt or IsString first.
  bool GetBoolValue() override { return b_; }
  std::int32_t GetIntValue() override { return i_; }
  CefString GetStringValue() override { return s_; }
  bool HasValue(const CefString& key) override { return members_.count(key) > 0; }
  CefRefPtr<CefV8Value> GetValue(const CefString& key) override {
    auto it = members_.find(key);
    // A missing member reads as an undefined value, not as null, so Fn::Execute can ask IsString
    // or IsFunction of it without a null check.
    return it == members_.end() ? CefV8Value::CreateUndefined() : it->second;
  }
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value) override {
    if (!IsObject()) return false;
    members_[key] = value;
    return true;
  }
  // Null means the call failed: this is no function, it has no handler, the handler returned
  // false, or it set an exception. A handler that succeeds without setting a result gives
  // undefined, so callers can tell the two apart.
  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) override {
    if (kind_ != Kind::kFunction || !handler_) return nullptr;
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Both signs of failure are needed: Fn::Execute returns true even for bad arguments and
    // reports them in the exception text alone.
    if (!handler_->Execute(s_, object, arguments, retval, exception) || !exception.empty()) return nullptr;
    return retval ? retval : CefV8Value::CreateUndefined();
  }

  // Filled by the Create functions at the end of the file, just after construction. For a
  // function, s_ holds its name, which is passed to the handler at each call.
  bool b_ = false;
  std::int32_t i_ = 0;
  std::string s_;
  CefRefPtr<CefV8Handler> handler_;

 private:
  Kind kind_;
  std::map<std::string, CefRefPtr<CefV8Value>> members_;
  IMPLEMENT_REFCOUNTING(V8Value);
};

CefRefPtr<V8Value> Make(V8Value::Kind kind) { return new V8Value(kind); }

// The message names come from the configured function names: a query function named "ask" sends
// "askMsg". Both sides must be given the same names, or each takes the other's messages for
// somebody else's. Answers travel back under the query name too.
std::string QueryMessageName(const CefMessageRouterConfig& c) { return c.js_query_function + "Msg"; }
std::string CancelMessageName(const CefMessageRouterConfig& c) { return c.js_cancel_function + "Msg"; }

// Browser side. Queries are keyed by the router's id; the callbacks share the
// router's state so an answer after the router's end is dropped.
class BrowserSide final : public CefMessageRouterBrowserSide {
 public:
  explicit BrowserSide(const CefMessageRouterConfig& config) : state_(std::make_shared<State>()) {
    state_->config = config;
  }
  // Callbacks still held by handlers keep State alive after this object, so the queries are erased
  // here and not left to State's own end. Handlers get no OnQueryCanceled from this.
  ~BrowserSide() override { state_->queries.clear(); }

  // Handlers are held as plain pointers and are not owned, so each must be removed before it is
  // destroyed. Their order in the list is the order in which they are offered a query; one already
  // listed is refused and keeps its place.
  bool AddHandler(Handler* handler, bool first) override {
    for (Handler* h : state_->handlers)
      if (h == handler) return false;
    if (first)
      state_->handlers.insert(state_->handlers.begin(), handler);
    else
      state_->handlers.push_back(handler);
    return true;
  }

  // The handler's open queries go first, so that none is left pointing at it. They are dropped
  // quietly: no OnQueryCanceled, and no answer to the page.
  bool RemoveHandler(Handler* handler) override {
    std::erase_if(state_->queries, [handler](auto& q) { return q.second.handler == handler; });
    return std::erase(state_->handlers, handler) > 0;
  }

  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override { CancelAll(browser); }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser) override { CancelAll(browser); }
  void OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>) override { CancelAll(browser); }

  // True means the message was the router's own, even where a cancel matched no query; false
  // leaves it to the caller.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_process_id_t,
                                CefRefPtr<CefProcessMessage> message) override {
    const std::string name = message->GetName();
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (name == QueryMessageName(state_->config)) {
      // The argument order is the one RendererSide::Send writes: context, request number,
      // persistent flag, request text.
      Query q{browser, frame, args->GetInt(0), args->GetInt(1), args->GetBool(2), nullptr};
      const std::string request = args->GetString(3);
      const std::int64_t id = ++state_->nextId;
      // The loop walks a copy of the list, because a handler may add or remove handlers from
      // inside OnQuery, which would invalidate iterators into the original.
      for (Handler* h : std::vector<Handler*>(state_->handlers)) {
        q.handler = h;
        // Stored before OnQuery runs: a handler may answer through the callback at once, and
        // Answer drops any id it cannot find here.
        state_->queries[id] = q;
        CefRefPtr<Callback> callback(new CallbackImpl(state_, id));
        if (h->OnQuery(browser, frame, id, request, q.persistent, callback)) return true;
        // The handler declined, so its entry goes and the next handler is offered the query under
        // the same id.
        state_->queries.erase(id);
      }
      // With no taker the page still gets an answer: its onFailure is called with -1 and this
      // text, and its pending entry ends.
      Send(name, frame, q.contextId, q.requestId, false, "", -1, "unhandled query");
      return true;
    }
    if (name == CancelMessageName(state_->config)) {
      const int contextId = args->GetInt(0);
      const int requestId = args->GetInt(1);
      for (auto it = state_->queries.begin(); it != state_->queries.end(); ++it) {
        // The browser is compared as well, because each RendererSide counts its request numbers
        // from 1 and two of them can give the same number.
        if (it->second.browser.get() == browser.get() && it->second.contextId == contextId &&
            it->second.requestId == requestId) {
          // Copied and erased before the handler hears of it: the handler may call back into the
          // router and change the map, and a late answer to this id must find nothing.
          Query q = it->second;
          const std::int64_t id = it->first;
          state_->queries.erase(it);
          q.handler->OnQueryCanceled(browser, q.frame, id);
          break;
        }
      }
      return true;
    }
    return false;
  }

 private:
  // One open query. The context and request numbers are the renderer's names for it and go back
  // with each answer; the map key is the browser side's own id, which handlers see.
  struct Query {
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefFrame> frame;
    int contextId = 0;
    int requestId = 0;
    bool persistent = false;
    Handler* handler = nullptr;
  };
  struct State {
    CefMessageRouterConfig config;
    std::vector<Handler*> handlers;
    std::map<std::int64_t, Query> queries;
    std::int64_t nextId = 0;
  };

  // Writes the answer that RendererSide::OnProcessMessageReceived reads. Slots 0 to 2 are context,
  // request number and success; slot 3 is then the response text on success, or the error code on
  // failure with its message in slot 4.
  static void Send(const std::string& name, CefRefPtr<CefFrame> frame, int contextId, int requestId, bool success,
                   const std::string& text, int code, const std::string& error) {
    if (!frame) return;
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(name);
    CefRefPtr<CefListValue> a = m->GetArgumentList();
    a->SetInt(0, contextId);
    a->SetInt(1, requestId);
    a->SetBool(2, success);
    if (success) {
      a->SetString(3, text);
    } else {
      a->SetInt(3, code);
      a->SetString(4, error);
    }
    frame->SendProcessMessage(PID_RENDERER, m);
  }

  class CallbackImpl final : public Callback {
   public:
    CallbackImpl(std::shared_ptr<State> state, std::int64_t id) : state_(std::move(state)), id_(id) {}
    void Success(const CefString& response) override { Answer(true, response, 0, ""); }
    void Failure(int code, const CefString& message) override { Answer(false, "", code, message); }

   private:
    // A failure ends any query, and a success ends one that is not persistent. So a persistent
    // query answered with Success twice and then Failure sends three messages, and a further
    // answer finds no id and is dropped.
    void Answer(bool success, const std::string& text, int code, const std::string& error) {
      auto it = state_->queries.find(id_);
      if (it == state_->queries.end()) return;
      // A copy, since the erase below invalidates the iterator while the frame and numbers are
      // still needed for sending.
      Query q = it->second;
      if (!success || !q.persistent) state_->queries.erase(it);
      Send(QueryMessageName(state_->config), q.frame, q.contextId, q.requestId, success, text, code, error);
    }
    std::shared_ptr<State> state_;
    std::int64_t id_;
    IMPLEMENT_REFCOUNTING(CallbackImpl);
  };

  // Works in two passes: the browser's queries are first moved out of the map, then their handlers
  // are told. Telling them during the walk would let a handler change the map under the iterator.
  void CancelAll(CefRefPtr<CefBrowser> browser) {
    std::vector<std::pair<std::int64_t, Query>> ended;
    for (auto it = state_->queries.begin(); it != state_->queries.end();) {
      if (it->second.browser.get() == browser.get()) {
        ended.emplace_back(*it);
        it = state_->queries.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [id, q] : ended) q.handler->OnQueryCanceled(browser, q.frame, id);
  }

  std::shared_ptr<State> state_;
  IMPLEMENT_REFCOUNTING(BrowserSide);
};

// Renderer side: the two window functions and the page's pending queries.
class RendererSide final : public CefMessageRouterRendererSide {
 public:
  explicit RendererSide(const CefMessageRouterConfig& config) : config_(config) {}

  // Gives a new page its two functions. Each remembers the context and frame it was made for, so a
  // later call from script is tied to the right page.
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) override {
    CefRefPtr<CefV8Value> global = context->GetGlobal();
    global->SetValue(config_.js_query_function,
                     CefV8Value::CreateFunction(config_.js_query_function, new Fn(this, context, frame, false)));
    global->SetValue(config_.js_cancel_function,
                     CefV8Value::CreateFunction(config_.js_cancel_function, new Fn(this, context, frame, true)));
  }

  // The page is going away: the browser side is told to cancel each of its open queries, and the
  // script callbacks are let go without being called.
  void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context) override {
    const int contextId = context->GetIdentifier();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->first.first == contextId) {
        SendCancel(frame, contextId, it->first.second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                CefRefPtr<CefProcessMessage> message) override {
    if (message->GetName() != QueryMessageName(config_)) return false;
    CefRefPtr<CefListValue> a = message->GetArgumentList();
    auto it = pending_.find({a->GetInt(0), a->GetInt(1)});
    // The query was cancelled or its page released while the answer was on its way. The message is
    // still the router's, so it is taken and dropped.
    if (it == pending_.end()) return true;
    // The entry is copied and, where it ends, erased before script runs: the callback may send or
    // cancel queries and so change the map.
    Pending p = it->second;
    // The same rule as Answer on the browser side, so both sides forget a query at the same
    // answer.
    if (!a->GetBool(2) || !p.persistent) pending_.erase(it);
    if (a->GetBool(2))
      p.onSuccess->ExecuteFunction(nullptr, {CefV8Value::CreateString(a->GetString(3))});
    else
      p.onFailure->ExecuteFunction(nullptr,
                                   {CefV8Value::CreateInt(a->GetInt(3)), CefV8Value::CreateString(a->GetString(4))});
    return true;
  }

 private:
  struct Pending {
    bool persistent = false;
    CefRefPtr<CefV8Value> onSuccess, onFailure;
  };

  // The handler behind both page functions; the cancel flag picks which of the two a given object
  // is.
  class Fn final : public CefV8Handler {
   public:
    Fn(RendererSide* owner, CefRefPtr<CefV8Context> context, CefRefPtr<CefFrame> frame, bool cancel)
        : owner_(owner), context_(context), frame_(frame), cancel_(cancel) {}
    bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>& retval,
                 CefString& exception) override {
      if (cancel_) {
        // Cancelling with wrong arguments, or with a number no longer pending, does nothing and
        // raises nothing in the page.
        if (args.size() == 1 && args[0]->IsInt())
          owner_->Cancel(frame_, context_->GetIdentifier(), args[0]->GetIntValue());
        retval = CefV8Value::CreateUndefined();
        return true;
      }
      if (args.size() != 1 || !args[0]->IsObject()) {
        // Returning true with the exception set means that the call was handled and script should
        // see an error.
        exception = "Invalid arguments; expecting a single object";
        return true;
      }
      CefRefPtr<CefV8Value> o = args[0];
      CefRefPtr<CefV8Value> request = o->GetValue("request");
      CefRefPtr<CefV8Value> onSuccess = o->GetValue("onSuccess");
      CefRefPtr<CefV8Value> onFailure = o->GetValue("onFailure");
      CefRefPtr<CefV8Value> persistent = o->GetValue("persistent");
      if (!request->IsString() || !onSuccess->IsFunction() || !onFailure->IsFunction()) {
        exception = "Invalid arguments; object members 'request', 'onSuccess' and 'onFailure' are required";
        return true;
      }
      // The persistent member is optional: missing or not a boolean, it counts as false.
      const bool keep = persistent->IsBool() && persistent->GetBoolValue();
      // Script gets the request number back, and passes it to the cancel function to end the
      // query.
      retval = CefV8Value::CreateInt(
          owner_->Send(frame_, context_->GetIdentifier(), request->GetStringValue(), keep, onSuccess, onFailure));
      return true;
    }

   private:
    // A plain pointer, so the router must outlive the functions it gave to pages.
    RendererSide* owner_;
    CefRefPtr<CefV8Context> context_;
    CefRefPtr<CefFrame> frame_;
    bool cancel_;
    IMPLEMENT_REFCOUNTING(Fn);
  };

  // The entry is stored before the message goes out, so that even an answer arriving during the
  // send finds its callbacks.
  int Send(CefRefPtr<CefFrame> frame, int contextId, const std::string& request, bool persistent,
           CefRefPtr<CefV8Value> onSuccess, CefRefPtr<CefV8Value> onFailure) {
    const int requestId = ++nextRequest_;
    pending_[{contextId, requestId}] = {persistent, onSuccess, onFailure};
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(QueryMessageName(config_));
    CefRefPtr<CefListValue> a = m->GetArgumentList();
    a->SetInt(0, contextId);
    a->SetInt(1, requestId);
    a->SetBool(2, persistent);
    a->SetString(3, request);
    frame->SendProcessMessage(PID_BROWSER, m);
    return requestId;
  }

  void Cancel(CefRefPtr<CefFrame> frame, int contextId, int requestId) {
    // The erase doubles as the test: a query already answered or cancelled sends no message.
    if (pending_.erase({contextId, requestId}) > 0) SendCancel(frame, contextId, requestId);
  }

  void SendCancel(CefRefPtr<CefFrame> frame, int contextId, int requestId) {
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(CancelMessageName(config_));
    m->GetArgumentList()->SetInt(0, contextId);
    m->GetArgumentList()->SetInt(1, requestId);
    frame->SendProcessMessage(PID_BROWSER, m);
  }

  CefMessageRouterConfig config_;
  // Keyed by context and request number. The counter below is shared by all contexts.
  std::map<std::pair<int, int>, Pending> pending_;
  int nextRequest_ = 0;
  IMPLEMENT_REFCOUNTING(RendererSide);
};

}  // namespace

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return Make(V8Value::Kind::kUndefined); }
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
  auto v = Make(V8Value::Kind::kBool);
  v->b_ = value;
  return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateInt(std::int32_t value) {
  auto v = Make(V8Value::Kind::kInt);
  v->i_ = value;
  return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
  auto v = Make(V8Value::Kind::kString);
  v->s_ = value;
  return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateObject() { return Make(V8Value::Kind::kObject); }
CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  auto v = Make(V8Value::Kind::kFunction);
  v->s_ = name;
  v->handler_ = handler;
  return v;
}

CefRefPtr<CefMessageRouterBrowserSide> CefMessageRouterBrowserSide::Create(const CefMessageRouterConfig& config) {
  return new BrowserSide(config);
}
CefRefPtr<CefMessageRouterRendererSide> CefMessageRouterRendererSide::Create(const CefMessageRouterConfig& config) {
  return new RendererSide(config);
}

}  // namespace cef
