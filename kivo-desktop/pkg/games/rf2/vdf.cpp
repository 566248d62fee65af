/*
 * Turns VDF text into a tree of nodes by recursive descent. Document starts Entries on the root;
 * Entries pulls keys and values from Next and calls itself for each opening brace, while Next
 * hands quoted text to Quoted. They share one position and line count that only move forward, so
 * each method must leave the position just past what it consumed. The first error ends the parse,
 * and no partial tree is returned.
 */
#include "pkg/games/rf2/vdf.h"

#include <cctype>
#include <optional>
#include <utility>

namespace kivo::rf2 {

namespace {

// Entries recurses once for each open map, so this bounds the stack: 64 maps inside one another
// parse, a 65th is an error.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<VdfNode> Document() {
    VdfNode root;
    root.is_map = true;
    if (auto ok = Entries(root, 0, false); !ok) return Fail(std::move(ok.error()));
    return root;
  }

 private:
  enum class Kind { kString, kOpen, kClose, kEnd };
  struct Token {
    Kind kind;
    std::string text;
  };

  Error At(std::string_view what) const { return Errorf("vdf: {} at line {}", what, line_); }

  void SkipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // The end of the input is a token, not an error; Entries decides whether the text may end there.
  Result<Token> Next() {
    SkipBlanks();
    if (pos_ >= text_.size()) return Token{Kind::kEnd, {}};
    const char c = text_[pos_];
    if (c == '{' || c == '}') {
      ++pos_;
      return Token{c == '{' ? Kind::kOpen : Kind::kClose, {}};
    }
    if (c == '"') return Quoted();
    // A bare token has no escapes and ends at a blank, brace or quote, so a{ gives a and then an
    // opening brace. A // inside it, as in a//b, stays text.
    std::string bare;
    while (pos_ < text_.size()) {
      const char b = text_[pos_];
      if (std::isspace(static_cast<unsigned char>(b)) || b == '{' || b == '}' || b == '"') break;
      bare += b;
      ++pos_;
    }
    return Token{Kind::kString, std::move(bare)};
  }

  Result<Token> Quoted() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return Token{Kind::kString, std::move(out)};
      if (c == '\n') ++line_;
      if (c == '\\' && pos_ < text_.size()) {
        const char e = text_[pos_++];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case '\\':
            c = '\\';
            break;
          case '"':
            c = '"';
            break;
          default:
            // An unknown escape keeps its backslash: \q stays two characters.
            out += '\\';
            c = e;
        }
      }
      out += c;
    }
    return Fail(At("unterminated text"));
  }

  // A bracketed condition after a key or value ("[$WIN32]") is skipped.
  void SkipCondition() {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '[') {
      while (pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '\n') ++pos_;
      // Without a ']' the skip ends before the newline, which is left for SkipBlanks to count.
      if (pos_ < text_.size() && text_[pos_] == ']') ++pos_;
    }
  }

  // The nested flag says which ending is legal: a closing brace for an inner map, the end of the
  // input for the root.
  Result<void> Entries(VdfNode& into, int depth, bool nested) {
    for (;;) {
      auto key = Next();
      if (!key) return Fail(std::move(key.error()));
      if (key->kind == Kind::kEnd) {
        if (nested) return Fail(At("unexpected end of input"));
        return {};
      }
      if (key->kind == Kind::kClose) {
        if (!nested) return Fail(At("unexpected '}'"));
        return {};
      }
      if (key->kind == Kind::kOpen) return Fail(At("'{' without a key"));
      SkipCondition();
      auto value = Next();
      if (!value) return Fail(std::move(value.error()));
      if (value->kind == Kind::kEnd || value->kind == Kind::kClose) return Fail(At("key without a value"));
      VdfNode& slot = into.entries[key->text];
      if (value->kind == Kind::kOpen) {
        if (depth + 1 > kMaxDepth) return Fail(At("nesting too deep"));
        // Text held under this key gives way to a map, but an existing map is left as it is, so
        // the new entries join the old ones.
        if (!slot.is_map) slot = VdfNode{.is_map = true, .text = {}, .entries = {}};
        if (auto ok = Entries(slot, depth + 1, true); !ok) return ok;
      } else {
        slot = VdfNode{.is_map = false, .text = std::move(value->text), .entries = {}};
        SkipCondition();
      }
    }
  }

  // A view, not a copy: the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

const std::string* VdfNode::Text(std::string_view key) const {
  auto it = entries.find(std::string(key));
  return it == entries.end() || it->second.is_map ? nullptr : &it->second.text;
}

const VdfNode* VdfNode::Map(std::string_view key) const {
  auto it = entries.find(std::string(key));
  return it == entries.end() || !it->second.is_map ? nullptr : &it->second;
}

Result<VdfNode> ParseVdf(std::string_view text) { return Parser(text).Document(); }

}  // namespace kivo::rf2
