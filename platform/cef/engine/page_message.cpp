/*
 * Turns a page message's named fields into a typed PageMessage: the op's text picks the operation,
 * which decides what else is read, and every number goes through Saturate, so none can overflow an
 * int.
 */
#include "cef/engine/page_message.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <utility>

namespace cef::internal {
namespace {

constexpr std::pair<std::string_view, PageOp> kOps[] = {
    {"query", PageOp::kQuery},     {"cancel", PageOp::kCancel},   {"console", PageOp::kConsole},
    {"blocked", PageOp::kBlocked}, {"allow", PageOp::kAllow},     {"document", PageOp::kDocument},
    {"area", PageOp::kArea},       {"covered", PageOp::kCovered},
};

PageOp OpNamed(std::string_view name) {
  for (const auto& [text, op] : kOps)
    if (text == name) return op;
  // An unlisted name such as "navigate" is no error: the message keeps its seq and key but reads
  // no further fields.
  return PageOp::kNone;
}

int Whole(const PageFields& f, const char* key) { return Saturate(f.Number(key), INT_MIN, INT_MAX); }

}  // namespace

int Saturate(double value, int low, int high) {
  // NaN passes through std::clamp unchanged, and casting it to int is undefined.
  if (std::isnan(value)) value = 0;
  // Clamping precedes the cast, which drops the fraction: 1e300 gives INT_MAX, 2.9 gives 2. If
  // high is below low, low wins, as std::clamp needs ordered bounds.
  return static_cast<int>(std::clamp(value, static_cast<double>(low), static_cast<double>(std::max(low, high))));
}

PageMessage ParsePageMessage(const PageFields& f) {
  PageMessage m;
  m.op = OpNamed(f.Text("op"));
  m.seq = Saturate(f.Number("seq"), 0, INT_MAX);
  m.key = f.Text("key");
  switch (m.op) {
    case PageOp::kQuery:
      m.request = f.Text("request");
      m.persistent = f.Flag("persistent");
      break;
    case PageOp::kConsole:
      m.level = Whole(f, "level");
      m.message = f.Text("message");
      m.source = f.Text("source");
      m.line = Saturate(f.Number("line"), 0, INT_MAX);
      break;
    case PageOp::kDocument:
      m.secret = f.Text("secret");
      m.url = f.Text("url");
      break;
    case PageOp::kBlocked:
    case PageOp::kAllow:
      m.url = f.Text("url");
      break;
    case PageOp::kArea:
      // Negative sizes and positions pass through here.
      m.area = {Whole(f, "x"), Whole(f, "y"), Whole(f, "width"), Whole(f, "height")};
      break;
    case PageOp::kCovered:
      m.move = Saturate(f.Number("move"), 0, INT_MAX);
      break;
    default:
      break;
  }
  return m;
}

}  // namespace cef::internal
