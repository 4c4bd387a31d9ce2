#include "app/json_lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Follows UTF-8 as a decoder reads it for display: a well-formed sequence is one character, and so
// is each piece that it replaces by U+FFFD (the longest start of a sequence that could still be
// well-formed, or a single byte that starts none).
class Utf8Walk {
 public:
  // True when `byte` goes on with the character before it rather than beginning one.
  bool continues(unsigned char byte) const { return due_ > 0 && byte >= low_ && byte <= high_; }
  // True when the character begun still lacks bytes.
  bool unfinished() const { return due_ > 0; }
  void take(unsigned char byte) {
    if (continues(byte)) {
      --due_;
      low_ = 0x80;
      high_ = 0xBF;
      return;
    }
    due_ = byte >= 0xF0 && byte <= 0xF4   ? 3
           : byte >= 0xE0 && byte <= 0xEF ? 2
           : byte >= 0xC2 && byte <= 0xDF ? 1
                                          : 0;
    // The second byte's range is narrower after these leads: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    low_ = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
    high_ = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
  }

 private:
  int due_ = 0;  // bytes still due to the character begun
  unsigned char low_ = 0x80, high_ = 0xBF;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A message quotes at most this many bytes of a token.
constexpr size_t kQuotedBytes = 40;

// Why a string may not hold the control character `byte` (below U+0020) as it is.
std::string controlProblem(int byte) {
  constexpr const char* kNames[] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
  };
  char code[5];
  std::snprintf(code, sizeof code, "%04X", byte);
  std::string problem = std::string("invalid string: control character U+") + code + " (" +
                        kNames[byte] + ") must be escaped to \\u" + code;
  // The five that JSON also writes as a letter, U+0008 to U+000D but U+000B.
  constexpr char kLetters[] = {'b', 't', 'n', 0, 'f', 'r'};
  if (byte >= 0x08 && byte <= 0x0D && kLetters[byte - 0x08] != 0) {
    problem += std::string(" or \\") + kLetters[byte - 0x08];
  }
  return problem;
}

// Appends the UTF-8 bytes of the character `code`.
void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
    return;
  }
  int continuations = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
  constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[continuations] | (code >> (6 * continuations)));
  for (int shift = 6 * (continuations - 1); shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | ((code >> shift) & 0x3F));
  }
}

// True when the whole number `digits` is within the range of `Integer`.
template <typename Integer>
bool fitsIn(std::string_view digits) {
  Integer value;
  return std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc();
}

// The tokens of a fixed spelling, and how a message names each.
struct Spelling {
  std::string_view text;
  JsonToken token;
  const char* name;
};
constexpr Spelling kSpellings[] = {
    {"{", JsonToken::kBeginObject, "'{'"},
    {"}", JsonToken::kEndObject, "'}'"},
    {"[", JsonToken::kBeginArray, "'['"},
    {"]", JsonToken::kEndArray, "']'"},
    {":", JsonToken::kColon, "':'"},
    {",", JsonToken::kComma, "','"},
    {"true", JsonToken::kTrue, "true literal"},
    {"false", JsonToken::kFalse, "false literal"},
    {"null", JsonToken::kNull, "null literal"},
};

}  // namespace

std::string lineAndColumn(std::string_view text, size_t offset) {
  size_t line = 1, column = 0;  // column: that of the character begun last
  size_t end = std::min(offset, text.size());
  Utf8Walk walk;
  for (size_t i = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0; i < end; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    bool begins = !walk.continues(byte);
    walk.take(byte);
    if (byte == '\n') {
      ++line;
      column = 0;
    } else if (begins) {
      ++column;
    }
  }
  if (offset >= text.size() || !walk.continues(static_cast<unsigned char>(text[offset]))) {
    ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The last kQuotedBytes bytes after "...", a control byte as "<U+000A>".
std::string quotedToken(std::string_view token) {
  std::string out;
  if (token.size() > kQuotedBytes) {
    size_t from = token.size() - kQuotedBytes;
    while (from < token.size() && (static_cast<unsigned char>(token[from]) & 0xC0) == 0x80) ++from;
    token.remove_prefix(from);
    out = "...";
  }
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      char code[9];
      std::snprintf(code, sizeof code, "<U+%04X>", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

const char* jsonTokenName(JsonToken token) {
  for (const Spelling& spelling : kSpellings) {
    if (spelling.token == token) return spelling.name;
  }
  return token == JsonToken::kString ? "string literal"
         : token == JsonToken::kEnd  ? "end of input"
                                     : "number literal";
}

JsonToken JsonLexer::next(bool keepString) {
  keepString_ = keepString;
  if (end_ == 0 && byteAt(0) == static_cast<unsigned char>(kByteOrderMark[0])) {
    for (size_t i = 1; i < kByteOrderMark.size(); ++i) {
      if (byteAt(i) != static_cast<unsigned char>(kByteOrderMark[i])) {
        return fail(i, "invalid BOM; must be 0xEF 0xBB 0xBF if given");
      }
    }
    end_ = kByteOrderMark.size();
  }
  start_ = end_;
  while (byteAt(start_) == ' ' || byteAt(start_) == '\t' || byteAt(start_) == '\n' ||
         byteAt(start_) == '\r') {
    ++start_;
  }
  end_ = start_;
  int byte = byteAt(start_);
  if (byte == kNoByte) return JsonToken::kEnd;
  if (byte == '"') return scanString();
  if (byte == '-' || (byte >= '0' && byte <= '9')) return scanNumber();
  for (const Spelling& spelling : kSpellings) {
    if (byte == spelling.text[0]) return scanSpelling(spelling.text, spelling.token);
  }
  return fail(start_, "invalid literal");
}

JsonToken JsonLexer::scanSpelling(std::string_view spelling, JsonToken token) {
  for (size_t i = 1; i < spelling.size(); ++i) {
    if (byteAt(start_ + i) != spelling[i]) return fail(start_ + i, "invalid literal");
  }
  end_ = start_ + spelling.size();
  return token;
}

// strtod, which JSON libraries read numbers with, wants the digits NUL-terminated.
bool JsonLexer::beyondDouble() const {
  return std::isinf(std::strtod(std::string(written()).c_str(), nullptr));
}

JsonToken JsonLexer::scanNumber() {
  size_t at = start_;
  auto digits = [&] {
    size_t first = at;
    while (byteAt(at) >= '0' && byteAt(at) <= '9') ++at;
    return at > first;
  };
  if (byteAt(at) == '-') ++at;
  // After a leading 0 the number goes on only with a fraction or an exponent.
  if (byteAt(at) == '0') {
    ++at;
  } else if (!digits()) {
    return fail(at, "invalid number; expected digit after '-'");
  }
  bool whole = true;
  if (byteAt(at) == '.') {
    ++at;
    whole = false;
    if (!digits()) return fail(at, "invalid number; expected digit after '.'");
  }
  if (byteAt(at) == 'e' || byteAt(at) == 'E') {
    ++at;
    whole = false;
    bool sign = byteAt(at) == '+' || byteAt(at) == '-';
    if (sign) ++at;
    if (!digits()) {
      return fail(at, sign ? "invalid number; expected digit after exponent sign"
                           : "invalid number; expected '+', '-', or digit after exponent");
    }
  }
  end_ = at;
  if (!whole) return JsonToken::kFloat;
  bool fits = byteAt(start_) == '-' ? fitsIn<int64_t>(written()) : fitsIn<uint64_t>(written());
  return fits ? JsonToken::kInteger : JsonToken::kFloat;
}

int JsonLexer::codeUnit(size_t& at) const {
  size_t first = at + 1, end = std::min(first + 4, text_.size());
  unsigned unit = 0;
  at = std::from_chars(text_.data() + first, text_.data() + end, unit, 16).ptr - text_.data();
  if (at < first + 4) return -1;  // `at` is on the byte that is no hex digit
  --at;
  return static_cast<int>(unit);
}

JsonToken JsonLexer::scanString() {
  constexpr const char* kIllFormed = "invalid string: ill-formed UTF-8 byte";
  constexpr const char* kHexDigits = "invalid string: '\\u' must be followed by 4 hex digits";
  constexpr const char* kLoneHigh =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  constexpr std::string_view kEscapes = "\"\\/bfnrt", kEscaped = "\"\\/\b\f\n\r\t";
  string_.clear();
  Utf8Walk walk;
  for (size_t at = start_ + 1;; ++at) {
    int byte = byteAt(at);
    if (walk.unfinished()) {
      if (byte == kNoByte || !walk.continues(byte)) return fail(at, kIllFormed);
      walk.take(byte);
    } else if (byte == kNoByte) {
      return fail(at, "invalid string: missing closing quote");
    } else if (byte == '"') {
      end_ = at + 1;
      return JsonToken::kString;
    } else if (byte < 0x20) {
      return fail(at, controlProblem(byte));
    } else if (byte >= 0x80) {
      walk.take(byte);
      if (!walk.unfinished()) return fail(at, kIllFormed);
    } else if (byte == '\\' && byteAt(at + 1) == 'u') {
      ++at;
      int unit = codeUnit(at);
      if (unit < 0) return fail(at, kHexDigits);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return fail(at, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
      }
      // A high surrogate and the low one that must follow it, each escaped, are one character.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (byteAt(++at) != '\\' || byteAt(++at) != 'u') return fail(at, kLoneHigh);
        int low = codeUnit(at);
        if (low < 0) return fail(at, kHexDigits);
        if (low < 0xDC00 || low > 0xDFFF) return fail(at, kLoneHigh);
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      if (keepString_) appendUtf8(string_, unit);
      continue;
    } else if (byte == '\\') {
      size_t escape = byteAt(++at) == kNoByte ? std::string_view::npos : kEscapes.find(text_[at]);
      if (escape == std::string_view::npos) {
        return fail(at, "invalid string: forbidden character after backslash");
      }
      byte = kEscaped[escape];
    }
    if (keepString_) string_ += static_cast<char>(byte);
  }
}

JsonToken JsonLexer::fail(size_t at, std::string_view problem) {
  fault_ = std::min(at, text_.size());
  if (byteAt(fault_) == '\0') return JsonToken::kNul;
  problem_ = std::string(problem) + "; last read: '" +
             quotedToken(text_.substr(start_, fault_ + 1 - start_)) + "'";
  return JsonToken::kFault;
}
