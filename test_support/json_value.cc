// SPDX-License-Identifier: MIT
#include "test_support/json_value.h"

#include <cstdint>

namespace testsupport {

namespace {

// Turns JSON text into a tree of JsonValue by recursive descent. ParseJson clears the result and
// calls Document, which reads one value and then insists on the end of the text; Value picks a
// reader by the next byte, and Object and Array call back into Value one level deeper. The readers
// share the cursor at_, and each starts on the first byte of its own piece and leaves the cursor
// just after it. A false return must be passed straight up, because error() reports the place
// where the cursor stopped.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool Document(JsonValue* value) {
    Blanks();
    if (!Value(value, 0)) return false;
    Blanks();
    return at_ == text_.size() || Fail("text after the value");
  }

  std::string error() const { return error_ + " at byte " + std::to_string(at_); }

 private:
  bool Fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  // The cast keeps bytes from 0x80 up positive, so none of them can be mistaken for the -1 that
  // means end of text.
  int Peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  void Blanks() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++at_;
  }
  bool Literal(const char* word) {
    for (const char* p = word; *p != '\0'; ++p, ++at_) {
      if (Peek() != *p) return Fail("bad literal");
    }
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 nested arrays
    // pass if the innermost is empty, and an element inside it is refused.
    if (depth > 64) return Fail("nested too deep");
    switch (Peek()) {
      case '{':
        return Object(value, depth);
      case '[':
        return Array(value, depth);
      case '"':
        value->type = JsonValue::Type::kString;
        return String(&value->text);
      case 't':
        value->type = JsonValue::Type::kBool;
        value->boolean = true;
        return Literal("true");
      case 'f':
        value->type = JsonValue::Type::kBool;
        return Literal("false");
      case 'n':
        value->type = JsonValue::Type::kNull;
        return Literal("null");
      // Whatever starts no other kind lands here, the end of the text included, and fails in
      // Number with "digit expected".
      default:
        value->type = JsonValue::Type::kNumber;
        return Number(&value->number);
    }
  }

  bool Object(JsonValue* value, int depth) {
    value->type = JsonValue::Type::kObject;
    ++at_;
    Blanks();
    // An empty object is accepted just here, before the loop; after a comma a name is required, so
    // {"a":1,} fails.
    if (Peek() == '}') return ++at_, true;
    for (;;) {
      Blanks();
      std::pair<std::string, JsonValue> member;
      if (Peek() != '"') return Fail("a member name must be a string");
      if (!String(&member.first)) return false;
      Blanks();
      if (Peek() != ':') return Fail("':' expected");
      ++at_;
      Blanks();
      if (!Value(&member.second, depth + 1)) return false;
      // Repeated names are all kept, in the order of the text.
      value->members.push_back(std::move(member));
      Blanks();
      if (Peek() == '}') return ++at_, true;
      if (Peek() != ',') return Fail("',' or '}' expected");
      ++at_;
    }
  }

  bool Array(JsonValue* value, int depth) {
    value->type = JsonValue::Type::kArray;
    ++at_;
    Blanks();
    if (Peek() == ']') return ++at_, true;
    for (;;) {
      Blanks();
      // The element is parsed in place at the back of the list, so a failed parse leaves a partial
      // one there.
      value->items.emplace_back();
      if (!Value(&value->items.back(), depth + 1)) return false;
      Blanks();
      if (Peek() == ']') return ++at_, true;
      if (Peek() != ',') return Fail("',' or ']' expected");
      ++at_;
    }
  }

  bool Digits() {
    const std::size_t start = at_;
    while (Peek() >= '0' && Peek() <= '9') ++at_;
    return at_ > start || Fail("digit expected");
  }

  bool Number(std::string* number) {
    const std::size_t start = at_;
    if (Peek() == '-') ++at_;
    // A leading zero stands alone: in "01" the number ends after the 0, and the 1 then fails as
    // text after the value.
    if (Peek() == '0') {
      ++at_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++at_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!Digits()) return false;
    }
    *number = text_.substr(start, at_ - start);
    return true;
  }

  // Encodes a code point as UTF-8, six bits to each following byte: 0x20ac becomes e2 82 ac.
  static void Append(std::uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xc0 | code >> 6);
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xe0 | code >> 12);
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | code >> 18);
      *out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool Hex4(std::uint32_t* code) {
    *code = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const int c = Peek();
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return Fail("bad \\u escape");
      *code = *code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // One UTF-8 sequence of the raw text, checked as RFC 3629 has it.
  bool Utf8(std::string* out) {
    const int c = Peek();
    int length = 0;
    // Just the second byte has narrower bounds: after e0 and f0 they shut out overlong forms,
    // after ed the surrogates, and after f4 anything above 0x10ffff.
    int low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return Fail("not UTF-8");
    }
    *out += static_cast<char>(c);
    ++at_;
    for (int i = 1; i < length; ++i, ++at_) {
      const int next = Peek();
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return Fail("not UTF-8");
      *out += static_cast<char>(next);
    }
    return true;
  }

  bool String(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
      const int c = Peek();
      if (c < 0) return Fail("string not closed");
      if (c == '"') return ++at_, true;
      if (c < 0x20) return Fail("control byte in a string");
      if (c >= 0x80) {
        if (!Utf8(out)) return false;
        continue;
      }
      ++at_;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      const int escape = Peek();
      ++at_;
      switch (escape) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xdc00 && code <= 0xdfff) return Fail("lone low surrogate");
          if (code >= 0xd800 && code <= 0xdbff) {
            std::uint32_t low = 0;
            // The comma operator steps over the backslash before looking for the u, so both must
            // follow the high half directly.
            if (Peek() != '\\' || (++at_, Peek()) != 'u') return Fail("lone high surrogate");
            ++at_;
            if (!Hex4(&low) || low < 0xdc00 || low > 0xdfff) return Fail("lone high surrogate");
            // Each half carries ten bits: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          Append(code, out);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  // A reference, not a copy, so the text must outlive the parser.
  const std::string& text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

// Takes the first match when a name is repeated. The pointer leads into members, so changing that
// vector can invalidate it.
const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& member : members) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

// On failure *value keeps what was read up to the error; on success *error is not touched.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
  Parser parser(text);
  *value = JsonValue();
  if (parser.Document(value)) return true;
  *error = parser.error();
  return false;
}

}  // namespace testsupport
