#include "app/settings.h"

#include <charconv>
#include <string>
#include <vector>

#include "app/json_lexer.h"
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
  Error takeValue(JsonToken token);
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
  Error unexpected(JsonToken token, Place place) const {
    PlaceWords words = wordsFor(place);
    return at(token == JsonToken::kEnd ? text_.size() : lexer_.end() - 1,
              std::string("syntax error while parsing ") + words.parsing + " - unexpected " +
                  jsonTokenName(token) + "; expected " + words.expected);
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
  JsonLexer lexer_;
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
    JsonToken token = lexer_.next(takesString(place));
    if (token == JsonToken::kNul) return at(lexer_.fault(), kNulProblem);
    if (token == JsonToken::kFault) return notAToken(place);
    switch (place) {
      case Place::kValueOrEnd:
        if (token == JsonToken::kEndArray) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        [[fallthrough]];
      case Place::kValue:
        if (token == JsonToken::kBeginObject || token == JsonToken::kBeginArray) {
          if (Error refused = takeValue(token)) return refused;
          open_.push_back(token == JsonToken::kBeginArray);
          place = open_.back() ? Place::kValueOrEnd : Place::kKeyOrEnd;
          continue;
        }
        if (token == JsonToken::kTrue || token == JsonToken::kFalse || token == JsonToken::kNull ||
            token == JsonToken::kString || token == JsonToken::kInteger ||
            token == JsonToken::kFloat) {
          if (Error refused = takeValue(token)) return refused;
          place = afterValue();
          continue;
        }
        break;
      case Place::kKeyOrEnd:
        if (token == JsonToken::kEndObject) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        [[fallthrough]];
      case Place::kKey:
        if (token == JsonToken::kString) {
          if (open_.size() == 1) field_ = fieldNamed(lexer_.stringValue());
          place = Place::kColon;
          continue;
        }
        break;
      case Place::kColon:
        if (token == JsonToken::kColon) {
          place = Place::kValue;
          continue;
        }
        break;
      case Place::kObjectNext:
      case Place::kArrayNext:
        if (token == JsonToken::kComma) {
          place = place == Place::kObjectNext ? Place::kKey : Place::kValue;
          continue;
        }
        if (token == (place == Place::kObjectNext ? JsonToken::kEndObject : JsonToken::kEndArray)) {
          open_.pop_back();
          place = afterValue();
          continue;
        }
        break;
      case Place::kEndOfInput:
        if (token == JsonToken::kEnd) return Error();
        break;
    }
    return unexpected(token, place);
  }
}

Error SettingsReader::takeValue(JsonToken token) {
  std::string what;  // what the value is, as an error names it
  switch (token) {
    case JsonToken::kBeginObject:
      // The top-level object holds the members.
      if (open_.empty()) return Error();
      what = "an object";
      break;
    case JsonToken::kBeginArray:
      what = "an array";
      break;
    case JsonToken::kNull:
      // null leaves a field as it is, and a whole-file null is the empty record.
      return Error();
    case JsonToken::kTrue:
      what = "true";
      break;
    case JsonToken::kFalse:
      what = "false";
      break;
    case JsonToken::kString:
      if (inField() && !isIntegerField(field_)) {
        (field_ == Field::kGateWay   ? config_.GateWay
         : field_ == Field::kAddress ? config_.Address
                                     : config_.Parity) = std::move(lexer_.stringValue());
        return Error();
      }
      what = "a string";
      break;
    case JsonToken::kInteger:
      if (inField() && isIntegerField(field_)) return takeInteger();
      what = "a number";
      break;
    default:  // kFloat
      // A number beyond the range of a double: as a value of ours it is one that does not fit;
      // anywhere else it is refused, as JSON libraries (the fuzzer's oracle among them) refuse
      // it, so that only JSON they read is read here.
      if (!open_.empty() && !inField() && lexer_.beyondDouble()) {
        return at(lexer_.start(),
                  "number overflow parsing '" + quotedToken(lexer_.written()) + "'");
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
  SettingsReader reader(text);
  Result<RS485Config> result;
  result.error = reader.read();
  if (!result.error) result.value = std::move(reader.config());
  return result;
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
