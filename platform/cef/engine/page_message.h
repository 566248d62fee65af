// The page script's messages to the engine, as one parsed form whatever
// channel brought them (WebKit's script message handler, Qt's prompt): each
// engine reads its channel's object through PageFields, and the browser's
// dispatcher acts on the result. Texts and numbers are the page's own: a
// number is cut to a whole one and saturated, anything missing or of the
// wrong kind is empty, zero or false.
#pragma once

#include <string>

#include "cef/cef.h"

namespace cef::internal {

enum class PageOp {
  kNone,      // none the engine knows
  kQuery,     // seq, request, persistent: the router's query function ran
  kCancel,    // seq: its cancel function ran
  kConsole,   // level, message, source, line: a console line or an error
  kBlocked,   // url: the document's policy refused a load
  kAllow,     // url: may a socket or fetch go there (answered "allow" or "deny")
  kDocument,  // url, secret: a new document runs
  kArea,      // area: where the page draws
  kCovered,   // move: the engine's move of the view is drawn
  kCount
};

struct PageMessage {
  PageOp op = PageOp::kNone;
  int seq = 0;
  std::string request;
  bool persistent = false;
  int level = 0;
  std::string message, source;
  int line = 0;
  std::string url;
  CefRect area;  // as the page says it, not yet cut to the page
  int move = 0;
  std::string key;     // the document's, on the messages that route
  std::string secret;  // the engine's, which only its page script knows
};

// One message object of a channel's, read by member.
class PageFields {
 public:
  virtual ~PageFields() = default;
  // Empty where the member is no string.
  virtual std::string Text(const char* key) const = 0;
  // 0 where it is no number.
  virtual double Number(const char* key) const = 0;
  // False where it is no boolean.
  virtual bool Flag(const char* key) const = 0;
};

PageMessage ParsePageMessage(const PageFields& fields);

// A page-supplied number cut to a whole number and saturated into
// [low, max(low, high)]; NaN is 0 before that.
int Saturate(double value, int low, int high);

}  // namespace cef::internal
