#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "util/fd_io.h"

namespace {

enum class Field { kNone, kGateWay, kAddress, kBaudRate, kDataBits, kStopBits, kParity };

struct FieldName {
  const char* name;
  Field field;
};
constexpr FieldName kFieldNames[] = {
    {"GateWay", Field::kGateWay},   {"Address", Field::kAddress},   {"BaudRate", Field::kBaudRate},
    {"DataBits", Field::kDataBits}, {"StopBits", Field::kStopBits}, {"Parity", Field::kParity},
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The six names differ in more than case, so the exact match, where there is one, is also the
// only case-insensitive one.
Field fieldNamed(std::string_view key) {
  for (const FieldName& entry : kFieldNames) {
    if (key == entry.name) return entry.field;
  }
  for (const FieldName& entry : kFieldNames) {
    if (equalIgnoringCase(key, entry.name)) return entry.field;
  }
  return Field::kNone;
}

const char* nameOf(Field field) {
  for (const FieldName& entry : kFieldNames) {
    if (entry.field == field) return entry.name;
  }
  return "";
}

bool isIntegerField(Field field) {
  return field == Field::kBaudRate || field == Field::kDataBits || field == Field::kStopBits;
}

// What a NUL byte in the text is called, wherever it stands.
constexpr const char* kNulProblem =
    "a NUL byte, which JSON does not allow (a power cut while the file was written can "
    "leave these)";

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

// Where an editor puts the byte at `offset`: lines counted by line feeds, columns by characters
// (a UTF-8 sequence is one, a tab is one), both from 1, a leading byte-order mark not counted. A
// byte inside a character is at that character's column.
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

// A message quotes at most this many bytes of a token: the end, where reading it stopped.
constexpr size_t kQuotedBytes = 40;

// `token` as a message quotes it: its last kQuotedBytes bytes after "..." when it is longer (not
// starting inside a UTF-8 sequence), a control byte spelled as "<U+000A>" so the message stays on
// one line.
std::string quoted(std::string_view token) {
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

enum class Token {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kColon,
  kComma,
  kTrue,
  kFalse,
  kNull,
  kString,
  kInteger,  // a number without fraction or exponent that fits 64 bits, signed or unsigned
  kFloat,    // any other number, which JSON libraries hold as a double
  kEnd,      // the end of the text
  kNul,      // a NUL byte, between tokens or inside one
  kFault,    // bytes that are no token
};

// The tokens of a fixed spelling, and how a message names each.
struct Spelling {
  std::string_view text;
  Token token;
  const char* name;
};
constexpr Spelling kSpellings[] = {
    {"{", Token::kBeginObject, "'{'"},
    {"}", Token::kEndObject, "'}'"},
    {"[", Token::kBeginArray, "'['"},
    {"]", Token::kEndArray, "']'"},
    {":", Token::kColon, "':'"},
    {",", Token::kComma, "','"},
    {"true", Token::kTrue, "true literal"},
    {"false", Token::kFalse, "false literal"},
    {"null", Token::kNull, "null literal"},
};

// How a message names a token: kNul and kFault are never named.
const char* tokenName(Token token) {
  for (const Spelling& spelling : kSpellings) {
    if (spelling.token == token) return spelling.name;
  }
  return token == Token::kString ? "string literal"
         : token == Token::kEnd  ? "end of input"
                                 : "number literal";
}

// Cuts the text into JSON's tokens, one at a time, in one pass over it. Bytes that are no token
// are a fault, said where reading them stopped, from the token read so far.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Reads the token after the last one, past white space (and, first, a byte-order mark). A
  // string's value is decoded only when `keepString` asks for it: a skipped one costs no memory.
  Token next(bool keepString);

  // The offsets of the token's first byte and of the byte after it.
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  std::string_view written() const { return text_.substr(start_, end_ - start_); }
  // A kString's value, its escapes decoded, when next() was asked to keep it.
  std::string& stringValue() { return string_; }
  // True when a kFloat is beyond the range of a double. strtod, which JSON libraries read numbers
  // with, wants the digits NUL-terminated.
  bool beyondDouble() const {
    return std::isinf(std::strtod(std::string(written()).c_str(), nullptr));
  }

  // For kNul and kFault: the offset of the byte where reading stopped (the text's size at its
  // end); for kFault, what rule the token breaks and the token up to there.
  size_t fault() const { return fault_; }
  const std::string& problem() const { return problem_; }

 private:
  static constexpr int kNoByte = -1;  // past the end of the text
  int byteAt(size_t offset) const {
    return offset < text_.size() ? static_cast<unsigned char>(text_[offset]) : kNoByte;
  }

  Token scanSpelling(const Spelling& spelling);
  Token scanNumber();
  Token scanString();
  // The code unit of the four hex digits after `at`, leaving `at` on the last; -1 when one is not
  // a hex digit, leaving `at` on it.
  int codeUnit(size_t& at) const;
  // Notes the fault at `at`: a NUL byte there is named as such (kNul), anything else by `problem`
  // and the token read up to it (kFault).
  Token fail(size_t at, std::string_view problem);

  std::string_view text_;
  size_t start_ = 0, end_ = 0;
  bool keepString_ = false;
  std::string string_;
  size_t fault_ = 0;
  std::string problem_;
};

Token Lexer::next(bool keepString) {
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
  if (byte == kNoByte) return Token::kEnd;
  if (byte == '"') return scanString();
  if (byte == '-' || (byte >= '0' && byte <= '9')) return scanNumber();
  for (const Spelling& spelling : kSpellings) {
    if (byte == spelling.text[0]) return scanSpelling(spelling);
  }
  return fail(start_, "invalid literal");
}

Token Lexer::scanSpelling(const Spelling& spelling) {
  for (size_t i = 1; i < spelling.text.size(); ++i) {
    if (byteAt(start_ + i) != spelling.text[i]) return fail(start_ + i, "invalid literal");
  }
  end_ = start_ + spelling.text.size();
  return spelling.token;
}

Token Lexer::scanNumber() {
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
  if (!whole) return Token::kFloat;
  bool fits = byteAt(start_) == '-' ? fitsIn<int64_t>(written()) : fitsIn<uint64_t>(written());
  return fits ? Token::kInteger : Token::kFloat;
}

int Lexer::codeUnit(size_t& at) const {
  size_t first = at + 1, end = std::min(first + 4, text_.size());
  unsigned unit = 0;
  at = std::from_chars(text_.data() + first, text_.data() + end, unit, 16).ptr - text_.data();
  if (at < first + 4) return -1;  // `at` is on the byte that is no hex digit
  --at;
  return static_cast<int>(unit);
}

Token Lexer::scanString() {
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
      return Token::kString;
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

Token Lexer::fail(size_t at, std::string_view problem) {
  fault_ = std::min(at, text_.size());
  if (byteAt(fault_) == '\0') return Token::kNul;
  problem_ = std::string(problem) + "; last read: '" +
             quoted(text_.substr(start_, fault_ + 1 - start_)) + "'";
  return Token::kFault;
}

// Where the grammar stands: what it takes next, and how a syntax error there says it.
enum class Place {
  kValue,       // at the start, after ':' or after ',' in an array
  kValueOrEnd,  // after '['
  kKeyOrEnd,    // after '{'
  kKey,         // after ',' in an object
  kColon,       // after a key
  kObjectNext,  // after a member's value: ',' or '}'
  kArrayNext,   // after an element: ',' or ']'
  kEndOfInput,  // after the whole value
};

struct PlaceWords {
  const char* parsing;   // "syntax error while parsing <parsing>"
  const char* expected;  // "; expected <expected>"
};

PlaceWords wordsFor(Place place) {
  switch (place) {
    case Place::kValue:
    case Place::kValueOrEnd:
      return {"value", "'[', '{', or a literal"};
    case Place::kKeyOrEnd:
    case Place::kKey:
      return {"object key", "string literal"};
    case Place::kColon:
      return {"object separator", "':'"};
    case Place::kObjectNext:
      return {"object", "'}'"};
    case Place::kArrayNext:
      return {"array", "']'"};
    case Place::kEndOfInput:
      return {"value", "end of input"};
  }
  return {"", ""};
}

// Reads the settings from the lexer's tokens in file order. Depth 1 is the top-level object's
// members; values of unknown members, however deep, are only checked as JSON.
class SettingsReader {
 public:
  explicit SettingsReader(std::string_view text) : text_(text), lexer_(text) {}

  // Reads the whole text; on success config() holds the record.
  Error read();
  RS485Config& config() { return config_; }

 private:
  bool inField() const { return open_.size() == 1 && field_ != Field::kNone; }
  // Whether a string at `place` is one the record takes: a key of the top-level object, or the
  // value of a text field.
  bool takesString(Place place) const {
    return open_.size() == 1 && (place == Place::kKeyOrEnd || place == Place::kKey ||
                                 (place == Place::kValue && inField() && !isIntegerField(field_)));
  }

  // Takes the value the token begins, which stands where a value may stand.
  Error takeValue(Token token);
  Error takeInteger();

  Error at(size_t offset, const std::string& problem) const {
    return Error(lineAndColumn(text_, offset) + ": " + problem);
  }
  Error notAnObject(const std::string& what) const {
    return at(lexer_.start(), "the settings must be a JSON object, not " + what);
  }
  Error typeError(const std::string& what) const {
    const char* wanted =
        isIntegerField(field_) ? "a whole number within signed 32 bits" : "a string";
    return at(lexer_.start(), std::string(nameOf(field_)) + " takes " + wanted + ", not " + what);
  }
  // Placed where the parser stopped: the token's last byte, or the end of the text.
  Error unexpected(Token token, Place place) const {
    PlaceWords words = wordsFor(place);
    return at(token == Token::kEnd ? text_.size() : lexer_.end() - 1,
              std::string("syntax error while parsing ") + words.parsing + " - unexpected " +
                  tokenName(token) + "; expected " + words.expected);
  }
  // Bytes that are no token: the lexer's problem, and where any value may stand, nothing more.
  Error notAToken(Place place) const {
    PlaceWords words = wordsFor(place);
    std::string problem =
        std::string("syntax error while parsing ") + words.parsing + " - " + lexer_.problem();
    if (place != Place::kValue && place != Place::kValueOrEnd) {
      problem += std::string("; expected ") + words.expected;
    }
    return at(lexer_.fault(), problem);
  }

  std::string shortenedToken() const {
    std::string_view written = lexer_.written();
    return written.size() <= 24 ? std::string(written) : std::string(written.substr(0, 24)) + "...";
  }

  std::string_view text_;
  Lexer lexer_;
  std::vector<bool> open_;      // the arrays (true) and objects the token is in, innermost last
  Field field_ = Field::kNone;  // the field the member being read at depth 1 names
  RS485Config config_;
};

Error SettingsReader::read() {
  Place place = Place::kValue;
  auto afterValue = [&] {
    return open_.empty()  ? Place::kEndOfInput
           : open_.back() ? Place::kArrayNext
                          : Place::kObjectNext;
  };
  for (;;) {
    Token token = lexer_.next(takesString(place));
    if (token == Token::kNul) return at(lexer_.fault(), kNulProblem);
    if (token == Token::kFault) return notAToken(place);
    switch (place) {
      case Place::kValueOrEnd:
        if (token == Token::kEndArray) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        [[fallthrough]];
      case Place::kValue:
        if (token == Token::kBeginObject || token == Token::kBeginArray) {
          if (Error refused = takeValue(token)) return refused;
          open_.push_back(token == Token::kBeginArray);
          place = open_.back() ? Place::kValueOrEnd : Place::kKeyOrEnd;
          continue;
        }
        if (token == Token::kTrue || token == Token::kFalse || token == Token::kNull ||
            token == Token::kString || token == Token::kInteger || token == Token::kFloat) {
          if (Error refused = takeValue(token)) return refused;
          place = afterValue();
          continue;
        }
        break;
      case Place::kKeyOrEnd:
        if (token == Token::kEndObject) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        [[fallthrough]];
      case Place::kKey:
        if (token == Token::kString) {
          if (open_.size() == 1) field_ = fieldNamed(lexer_.stringValue());
          place = Place::kColon;
          continue;
        }
        break;
      case Place::kColon:
        if (token == Token::kColon) {
          place = Place::kValue;
          continue;
        }
        break;
      case Place::kObjectNext:
      case Place::kArrayNext:
        if (token == Token::kComma) {
          place = place == Place::kObjectNext ? Place::kKey : Place::kValue;
          continue;
        }
        if (token == (place == Place::kObjectNext ? Token::kEndObject : Token::kEndArray)) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        break;
      case Place::kEndOfInput:
        if (token == Token::kEnd) return Error();
        break;
    }
    return unexpected(token, place);
  }
}

Error SettingsReader::takeValue(Token token) {
  std::string what;  // what the value is, as an error names it
  switch (token) {
    case Token::kBeginObject:
      // The top-level object holds the members.
      if (open_.empty()) return Error();
      what = "an object";
      break;
    case Token::kBeginArray:
      what = "an array";
      break;
    case Token::kNull:
      // null leaves a field as it is, and a whole-file null is the empty record.
      return Error();
    case Token::kTrue:
      what = "true";
      break;
    case Token::kFalse:
      what = "false";
      break;
    case Token::kString:
      if (inField() && !isIntegerField(field_)) {
        (field_ == Field::kGateWay   ? config_.GateWay
         : field_ == Field::kAddress ? config_.Address
                                     : config_.Parity) = std::move(lexer_.stringValue());
        return Error();
      }
      what = "a string";
      break;
    case Token::kInteger:
      if (inField() && isIntegerField(field_)) return takeInteger();
      what = "a number";
      break;
    default:  // kFloat
      // A number beyond the range of a double: as a value of ours it is one that does not fit;
      // anywhere else it is refused, as JSON libraries (the fuzzer's oracle among them) refuse
      // it, so that only JSON they read is read here.
      if (!open_.empty() && !inField() && lexer_.beyondDouble()) {
        return at(lexer_.start(), "number overflow parsing '" + quoted(lexer_.written()) + "'");
      }
      what = shortenedToken();
      break;
  }
  if (open_.empty()) return notAnObject(what);
  if (inField()) return typeError(what);
  return Error();
}

Error SettingsReader::takeInteger() {
  std::string_view written = lexer_.written();
  int32_t value = 0;
  if (std::from_chars(written.data(), written.data() + written.size(), value).ec != std::errc()) {
    return typeError(shortenedToken());
  }
  (field_ == Field::kBaudRate   ? config_.BaudRate
   : field_ == Field::kDataBits ? config_.DataBits
                                : config_.StopBits) = value;
  return Error();
}

}  // namespace

Result<RS485Config> decodeSettings(std::string_view text) {
  try {
    SettingsReader reader(text);
    Result<RS485Config> result;
    result.error = reader.read();
    if (!result.error) result.value = std::move(reader.config());
    return result;
  } catch (const std::bad_alloc&) {
    return {RS485Config{}, Error(systemErrorText(ENOMEM))};
  }
}

Result<std::string> readSettingsFile(const char* path) {
  return readWholeFile(path, kSettingsFileLimit, Clock::now() + kSettingsFileWait);
}

std::string settingsLine(const RS485Config& config) {
  std::string line = "{";
  line += config.GateWay + ' ' + config.Address + ' ' + std::to_string(config.BaudRate) + ' ' +
          std::to_string(config.DataBits) + ' ' + std::to_string(config.StopBits) + ' ' +
          config.Parity + "}\n";
  return line;
}
