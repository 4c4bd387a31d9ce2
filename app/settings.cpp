#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/fd_io.h"

namespace {

using json = nlohmann::json;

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

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

size_t skipSpace(std::string_view text, size_t offset) {
  while (offset < text.size() && isJsonSpace(text[offset])) ++offset;
  return offset;
}

// The library's lexer: it cuts the text into tokens and reports each one's type, its value, and
// how many bytes it has read. The grammar above it and every message are ours. The lexer is the
// library's inner interface (its public parser quotes every byte read since the last value in its
// errors, unbounded); an update that changes it breaks this build or the settings tests, never a
// message unseen.
using Lexer = nlohmann::detail::lexer<json, nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

// How a message names a token.
const char* tokenName(Token token) {
  switch (token) {
    case Token::literal_true:
      return "true literal";
    case Token::literal_false:
      return "false literal";
    case Token::literal_null:
      return "null literal";
    case Token::value_string:
      return "string literal";
    case Token::value_unsigned:
    case Token::value_integer:
    case Token::value_float:
      return "number literal";
    case Token::begin_array:
      return "'['";
    case Token::begin_object:
      return "'{'";
    case Token::end_array:
      return "']'";
    case Token::end_object:
      return "'}'";
    case Token::name_separator:
      return "':'";
    case Token::value_separator:
      return "','";
    case Token::end_of_input:
      return "end of input";
    default:  // no other token is ever out of place
      return "";
  }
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

// A message quotes at most this many bytes of a token: the end, where the lexer stopped.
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

// The names of the control characters U+0000 to U+001F.
constexpr const char* kControlNames[] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// Why a string that begins at `start` breaks JSON's rules at `fault`, the byte where the lexer
// stopped: the string is followed from its quote as the lexer read it, so the escape or the UTF-8
// sequence that the fault belongs to is known.
std::string stringProblem(std::string_view text, size_t start, size_t fault) {
  constexpr const char* kHexDigits = "invalid string: '\\u' must be followed by 4 hex digits";
  constexpr const char* kLoneLow =
      "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  constexpr const char* kLoneHigh =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  auto hexAt = [&](size_t i) { return i < text.size() && isHexDigit(text[i]); };
  Utf8Walk walk;
  for (size_t i = start + 1; i < fault;) {
    if (text[i] != '\\') {
      walk.take(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (fault == i + 1) return "invalid string: forbidden character after backslash";
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    // "\uXXXX": the four digits are read, then checked as a UTF-16 code unit; a high surrogate
    // must be followed by a second escape holding a low one.
    if (fault < i + 6) return fault == i + 5 && hexAt(fault) ? kLoneLow : kHexDigits;
    unsigned unit = 0;
    std::from_chars(text.data() + i + 2, text.data() + i + 6, unit, 16);
    if (unit < 0xD800 || unit > 0xDBFF) {
      i += 6;
      continue;
    }
    if (fault < i + 8) return kLoneHigh;  // no "\u" after it
    if (fault < i + 12) return fault == i + 11 && hexAt(fault) ? kLoneHigh : kHexDigits;
    i += 12;
  }
  if (walk.unfinished()) return "invalid string: ill-formed UTF-8 byte";
  if (fault >= text.size()) return "invalid string: missing closing quote";
  auto byte = static_cast<unsigned char>(text[fault]);
  if (byte < 0x20) {
    char code[5];
    std::snprintf(code, sizeof code, "%04X", byte);
    std::string problem = std::string("invalid string: control character U+") + code + " (" +
                          kControlNames[byte] + ") must be escaped to \\u" + code;
    // The five that JSON also writes as a letter, U+0008 to U+000D but U+000B.
    constexpr char kLetters[] = {'b', 't', 'n', 0, 'f', 'r'};
    if (byte >= 0x08 && byte <= 0x0D && kLetters[byte - 0x08] != 0) {
      problem += std::string(" or \\") + kLetters[byte - 0x08];
    }
    return problem;
  }
  return "invalid string: ill-formed UTF-8 byte";
}

// Why the token that begins at `start` is not one of JSON's, judged from the byte at `fault`,
// where the lexer stopped, and the bytes before it.
std::string lexicalProblem(std::string_view text, size_t start, size_t fault) {
  char first = text[start];
  if (start == 0 && first == kByteOrderMark[0]) {
    return "invalid BOM; must be 0xEF 0xBB 0xBF if given";
  }
  if (first == '"') return stringProblem(text, start, fault);
  if (first == '-' || (first >= '0' && first <= '9')) {
    // A number stops only after a sign, a decimal point or an exponent's letter.
    char before = text[fault - 1];
    if (before == '.') return "invalid number; expected digit after '.'";
    if (before == 'e' || before == 'E') {
      return "invalid number; expected '+', '-', or digit after exponent";
    }
    if (before == '-' && fault - 1 == start) return "invalid number; expected digit after '-'";
    return "invalid number; expected digit after exponent sign";
  }
  return "invalid literal";
}

// Reads the settings from the library's tokens in file order. Depth 1 is the top-level object's
// members; values of unknown members, however deep, are only checked as JSON.
class SettingsReader {
 public:
  explicit SettingsReader(std::string_view text)
      : text_(text),
        lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size())) {}

  // Reads the whole text; on success config() holds the record.
  Error read();
  RS485Config& config() { return config_; }

 private:
  // The next token; start_ and end_ become the offsets of its first byte and of the byte after it.
  Token next() {
    size_t read = lexer_.get_position().chars_read_total;
    // The lexer skips a leading byte-order mark.
    if (read == 0 && text_.starts_with(kByteOrderMark)) read = kByteOrderMark.size();
    Token token = lexer_.scan();
    start_ = skipSpace(text_, std::min(read, text_.size()));
    end_ = std::min(lexer_.get_position().chars_read_total, text_.size());
    return token;
  }

  bool inField() const { return open_.size() == 1 && field_ != Field::kNone; }

  // Takes the value the token begins, which stands where a value may stand.
  Error takeValue(Token token);
  Error takeInteger(Token token);

  Error at(size_t offset, const std::string& problem) const {
    return Error(lineAndColumn(text_, offset) + ": " + problem);
  }
  Error notAnObject(const std::string& what) const {
    return at(start_, "the settings must be a JSON object, not " + what);
  }
  Error typeError(const std::string& what) const {
    const char* wanted =
        isIntegerField(field_) ? "a whole number within signed 32 bits" : "a string";
    return at(start_, std::string(nameOf(field_)) + " takes " + wanted + ", not " + what);
  }
  // Placed where the parser stopped: the token's last byte, or the end of the text.
  Error unexpected(Token token, Place place) const {
    PlaceWords words = wordsFor(place);
    return at(token == Token::end_of_input ? text_.size() : end_ - 1,
              std::string("syntax error while parsing ") + words.parsing + " - unexpected " +
                  tokenName(token) + "; expected " + words.expected);
  }
  Error notAToken(Place place) const;

  std::string_view written() const { return text_.substr(start_, end_ - start_); }
  static std::string shortened(std::string_view written) {
    return written.size() <= 24 ? std::string(written) : std::string(written.substr(0, 24)) + "...";
  }

  std::string_view text_;
  Lexer lexer_;
  size_t start_ = 0, end_ = 0;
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
    Token token = next();
    // The lexer takes a NUL byte for the end of the input.
    if (token == Token::end_of_input && start_ < text_.size()) return at(start_, kNulProblem);
    if (token == Token::parse_error) return notAToken(place);
    switch (place) {
      case Place::kValueOrEnd:
        if (token == Token::end_array) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        [[fallthrough]];
      case Place::kValue:
        if (token == Token::begin_object || token == Token::begin_array) {
          if (Error refused = takeValue(token)) return refused;
          open_.push_back(token == Token::begin_array);
          place = open_.back() ? Place::kValueOrEnd : Place::kKeyOrEnd;
          continue;
        }
        if (token == Token::literal_true || token == Token::literal_false ||
            token == Token::literal_null || token == Token::value_string ||
            token == Token::value_integer || token == Token::value_unsigned ||
            token == Token::value_float) {
          if (Error refused = takeValue(token)) return refused;
          place = afterValue();
          continue;
        }
        break;
      case Place::kKeyOrEnd:
        if (token == Token::end_object) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        [[fallthrough]];
      case Place::kKey:
        if (token == Token::value_string) {
          if (open_.size() == 1) field_ = fieldNamed(lexer_.get_string());
          place = Place::kColon;
          continue;
        }
        break;
      case Place::kColon:
        if (token == Token::name_separator) {
          place = Place::kValue;
          continue;
        }
        break;
      case Place::kObjectNext:
      case Place::kArrayNext:
        if (token == Token::value_separator) {
          place = place == Place::kObjectNext ? Place::kKey : Place::kValue;
          continue;
        }
        if (token == (place == Place::kObjectNext ? Token::end_object : Token::end_array)) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        break;
      case Place::kEndOfInput:
        if (token == Token::end_of_input) return Error();
        break;
    }
    return unexpected(token, place);
  }
}

Error SettingsReader::takeValue(Token token) {
  std::string what;  // what the value is, as an error names it
  switch (token) {
    case Token::begin_object:
      // The top-level object holds the members.
      if (open_.empty()) return Error();
      what = "an object";
      break;
    case Token::begin_array:
      what = "an array";
      break;
    case Token::literal_null:
      // null leaves a field as it is, and a whole-file null is the empty record.
      return Error();
    case Token::literal_true:
      what = "true";
      break;
    case Token::literal_false:
      what = "false";
      break;
    case Token::value_string:
      if (inField() && !isIntegerField(field_)) {
        (field_ == Field::kGateWay   ? config_.GateWay
         : field_ == Field::kAddress ? config_.Address
                                     : config_.Parity) = std::move(lexer_.get_string());
        return Error();
      }
      what = "a string";
      break;
    case Token::value_integer:
    case Token::value_unsigned:
      if (inField() && isIntegerField(field_)) return takeInteger(token);
      what = "a number";
      break;
    default:  // value_float
      // A number beyond the range of a double: as a value of ours it is one that does not fit;
      // anywhere else it is refused as the library's own parser refuses it, so that only JSON
      // the library reads is read here.
      if (!open_.empty() && !inField() && !std::isfinite(lexer_.get_number_float())) {
        return at(start_, "number overflow parsing '" + quoted(written()) + "'");
      }
      what = shortened(written());
      break;
  }
  if (open_.empty()) return notAnObject(what);
  if (inField()) return typeError(what);
  return Error();
}

Error SettingsReader::takeInteger(Token token) {
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  bool fits = token == Token::value_unsigned
                  ? lexer_.get_number_unsigned() <= static_cast<uint64_t>(kHigh)
                  : lexer_.get_number_integer() >= kLow && lexer_.get_number_integer() <= kHigh;
  if (!fits) return typeError(shortened(written()));
  auto value = static_cast<int32_t>(token == Token::value_unsigned ? lexer_.get_number_unsigned()
                                                                   : lexer_.get_number_integer());
  (field_ == Field::kBaudRate   ? config_.BaudRate
   : field_ == Field::kDataBits ? config_.DataBits
                                : config_.StopBits) = value;
  return Error();
}

// A token the lexer could not read: where it stopped, why, and the token so far.
Error SettingsReader::notAToken(Place place) const {
  size_t fault = std::min(lexer_.get_position().chars_read_total - 1, text_.size());
  if (fault < text_.size() && text_[fault] == '\0') return at(fault, kNulProblem);
  PlaceWords words = wordsFor(place);
  std::string problem = std::string("syntax error while parsing ") + words.parsing + " - " +
                        lexicalProblem(text_, start_, fault) + "; last read: '" +
                        quoted(text_.substr(start_, fault + 1 - start_)) + "'";
  // Where any value may stand, the token's own fault says it all.
  if (place != Place::kValue && place != Place::kValueOrEnd) {
    problem += std::string("; expected ") + words.expected;
  }
  return at(fault, problem);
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
