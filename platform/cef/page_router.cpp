#include "cef/page_router.h"

#include <utility>

namespace cef::internal {
namespace {

// A query's onSuccess or onFailure.
class QueryAnswer final : public CefV8Handler {
 public:
  QueryAnswer(PageQueries::Answer answer, int context, int seq, bool success)
      : answer_(std::move(answer)), context_(context), seq_(seq), success_(success) {}
  bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>& retval,
               CefString&) override {
    retval = CefV8Value::CreateUndefined();
    if (success_)
      answer_(context_, seq_, true, args.empty() ? "" : args[0]->GetStringValue(), 0, "");
    else
      answer_(context_, seq_, false, "", args.empty() ? 0 : args[0]->GetIntValue(),
              args.size() < 2 ? "" : args[1]->GetStringValue());
    return true;
  }

 private:
  PageQueries::Answer answer_;
  int context_;
  int seq_;
  bool success_;
  IMPLEMENT_REFCOUNTING(QueryAnswer);
};

}  // namespace

void PageQueries::Run(PageContext* context, int seq, const std::string& request, bool persistent, Answer answer) {
  if (!context) return;
  CefRefPtr<CefV8Value> fn = context->GetGlobal()->GetValue(kQueryFunction);
  if (!fn->IsFunction()) return;
  CefRefPtr<CefV8Value> o = CefV8Value::CreateObject();
  o->SetValue("request", CefV8Value::CreateString(request));
  o->SetValue("persistent", CefV8Value::CreateBool(persistent));
  const int id = context->GetIdentifier();
  o->SetValue("onSuccess", CefV8Value::CreateFunction("onSuccess", new QueryAnswer(answer, id, seq, true)));
  o->SetValue("onFailure", CefV8Value::CreateFunction("onFailure", new QueryAnswer(answer, id, seq, false)));
  CefRefPtr<CefV8Value> routerId = fn->ExecuteFunction(nullptr, {o});
  if (routerId && routerId->IsInt()) ids_[seq] = routerId->GetIntValue();
}

void PageQueries::Cancel(PageContext* context, int seq) {
  auto it = ids_.find(seq);
  if (it == ids_.end() || !context) return;
  const int id = it->second;
  ids_.erase(it);
  CefRefPtr<CefV8Value> fn = context->GetGlobal()->GetValue(kCancelFunction);
  if (fn->IsFunction()) fn->ExecuteFunction(nullptr, {CefV8Value::CreateInt(id)});
}

std::string AnswerScript(int seq, bool success, int code, const std::string& text64, const std::string& message64) {
  return "window.__kivoBridge && __kivoBridge.answer(" + std::to_string(seq) + "," + (success ? "true" : "false") +
         "," + std::to_string(code) + ",'" + text64 + "','" + message64 + "')";
}

}  // namespace cef::internal
