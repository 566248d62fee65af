/*
 * Carries a page's queries into the router's window functions and brings the answers back as
 * script. A query first passes the rate and count bounds, then becomes a call of the query
 * function found on the context's global object. The two callbacks handed to that function lead
 * back into PageRouter, which drops an answer whose document is gone and turns any other into one
 * line of script. A context has to be opened before a query can reach the router, and closing
 * forgets the open queries before it detaches the context.
 */
#include "cef/engine/page_router.h"

#include <algorithm>
#include <cstdint>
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
    // Missing arguments become an empty text or code 0, so a callback called with too few of them
    // still produces an answer.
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

// Padded base64, three bytes to four digits. "Hi" gives n = 2 and bits 0x486900, so the digits 18,
// 6 and 36 write "SGk", and the last place (k = 3, past n) becomes "=".
std::string Base64(const std::string& text) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    std::uint32_t bits = 0;
    // The cast keeps a byte above 127 from being sign-extended over the bits already shifted in.
    for (std::size_t k = 0; k < 3; ++k) bits = bits << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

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
  // Cancel gets the page's number and must pass on the router's id, hence the map from one to the
  // other. Without an integer id there is nothing to cancel, so nothing is stored.
  if (routerId && routerId->IsInt()) open_[seq] = {routerId->GetIntValue(), persistent};
}

void PageQueries::Cancel(PageContext* context, int seq) {
  auto it = open_.find(seq);
  if (it == open_.end() || !context) return;
  const int id = it->second.id;
  // Erased before the call, with the id copied out first, so nothing here depends on the map once
  // the router's code runs.
  open_.erase(it);
  CefRefPtr<CefV8Value> fn = context->GetGlobal()->GetValue(kCancelFunction);
  if (fn->IsFunction()) fn->ExecuteFunction(nullptr, {CefV8Value::CreateInt(id)});
}

void PageQueries::Answered(int seq, bool success) {
  auto it = open_.find(seq);
  // A persistent query stays open through its successes: it goes on counting against the bound and
  // can still be cancelled.
  if (it != open_.end() && (!success || !it->second.persistent)) open_.erase(it);
}

std::size_t PageQueries::persistent() const {
  return static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](const auto& q) { return q.second.persistent; }));
}

void PageRouter::Close() {
  queries_.Clear();
  if (!context_) return;
  context_->Detach();
  context_ = nullptr;
}

void PageRouter::Query(CefRefPtr<CefBaseRefCounted> owner, int seq, const std::string& request, bool persistent) {
  // A refused query never enters the map, but it is answered under its own number, so the page's
  // onFailure runs.
  if (!Admit(persistent)) return Answer(seq, false, "", -1, "too many queries");
  queries_.Run(context_.get(), seq, request, persistent,
               [this, owner](int context, int query, bool success, const std::string& text, int code,
                             const std::string& message) {
                 // Only the document that asked hears the answer, if it is still shown.
                 if (!context_ || context_->GetIdentifier() != context) return;
                 queries_.Answered(query, success);
                 Answer(query, success, text, code, message);
               });
}

// A token bucket that starts full at 200 and refills at 200 a second: once a burst has emptied it,
// 5 ms buy back about one query. A query refused for the persistent bound costs no token.
bool PageRouter::Admit(bool persistent) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - counted_).count();
  counted_ = now;
  allowance_ = std::min(kQueriesPerSecond, allowance_ + elapsed * kQueriesPerSecond);
  if (allowance_ < 1 || (persistent && queries_.persistent() >= kMaxPersistentQueries)) return false;
  allowance_ -= 1;
  return true;
}

void PageRouter::Answer(int seq, bool success, const std::string& text, int code, const std::string& message) {
  runScript_(AnswerScript(seq, success, code, Base64(text), Base64(message)));
}

// The test of window.__kivoBridge makes the line do nothing in a document without the bridge. For
// query 7 answered with "Hi" the call reads answer(7,true,0,'SGk=','').
std::string AnswerScript(int seq, bool success, int code, const std::string& text64, const std::string& message64) {
  return "window.__kivoBridge && __kivoBridge.answer(" + std::to_string(seq) + "," + (success ? "true" : "false") +
         "," + std::to_string(code) + ",'" + text64 + "','" + message64 + "')";
}

}  // namespace cef::internal
