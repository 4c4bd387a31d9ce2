#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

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

// Walks the text beside the parser so that an error can name the line and column of the value
// that caused it: the parser reads the text through this iterator, and the count it leaves is
// where the parser stands. Outside strings it hands white space over as blanks, all the same to
// the parser: the library quotes in an error every byte read since the last string or number and
// spells each control byte out in eight (50 MB of line breaks before an error took 560 MB).
// A NUL byte goes over as another control byte: the library takes NUL for the end of the input,
// and so would stop there as if the file ended, or succeed before it. Any control byte is an
// error wherever it stands, so the parser stops at the NUL itself, and the error is reworded.
// Lines and columns are counted in the text itself.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, size_t* consumed) : at_(at), consumed_(consumed) {}

  reference operator*() const {
    if (*at_ == '\0') return kStandInForNul;
    return !inString_ && isJsonSpace(*at_) ? kBlank : *at_;
  }
  CountingIterator& operator++() {
    char passed = *at_;
    if (!inString_) {
      inString_ = passed == '"';
    } else if (escaped_) {
      escaped_ = false;
    } else if (passed == '\\') {
      escaped_ = true;
    } else if (passed == '"') {
      inString_ = false;
    }
    ++at_;
    if (consumed_) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  static constexpr char kBlank = ' ';
  static constexpr char kStandInForNul = '\x01';

  const char* at_ = nullptr;
  size_t* consumed_ = nullptr;
  bool inString_ = false;
  bool escaped_ = false;  // the byte before was a backslash inside a string
};

// Follows UTF-8 as a decoder reads it for display: a well-formed sequence is one character, and so
// is each piece that it replaces by U+FFFD (the longest start of a sequence that could still be
// well-formed, or a single byte that starts none).
class Utf8Walk {
 public:
  // True when `byte` goes on with the character before it rather than beginning one.
  bool continues(unsigned char byte) const { return due_ > 0 && byte >= low_ && byte <= high_; }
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

// Where an editor puts the byte at `offset`: lines counted by line feeds, columns by characters
// (a UTF-8 sequence is one, a tab is one), both from 1, a leading byte-order mark not counted. A
// byte inside a character is at that character's column.
std::string lineAndColumn(std::string_view text, size_t offset) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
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

// Receives the parser's events in file order. Depth 1 is the top-level object's members; values
// of unknown members, however deep, are only counted past.
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  SettingsReader(std::string_view text, const size_t* consumed)
      : text_(text), consumed_(consumed) {}

  RS485Config config;
  std::string error;

  // null leaves a field as it is, and a whole-file null is the empty record.
  bool null() override { return true; }
  bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return integer(value, std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return integer(std::numeric_limits<int64_t>::max(), std::to_string(value));
    }
    return integer(static_cast<int64_t>(value), std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& written) override {
    return scalar(shortened(written));
  }
  bool string(string_t& value) override {
    if (!atMemberValue() || field_ == Field::kNone) return outsideFields("a string");
    if (isIntegerField(field_)) return typeError("a string");
    (field_ == Field::kGateWay   ? config.GateWay
     : field_ == Field::kAddress ? config.Address
                                 : config.Parity) = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open("an object"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open("an array"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      field_ = fieldNamed(name);
      valueStart_ = skipSpace(text_, *consumed_);
      if (valueStart_ < text_.size() && text_[valueStart_] == ':') {
        valueStart_ = skipSpace(text_, valueStart_ + 1);
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastRead,
                   const nlohmann::detail::exception& problem) override {
    // The library stops at a number beyond the range of a double (its error 406) wherever it
    // stands; where that number is a value we look at, it gets the words of any number that does
    // not fit there.
    bool inSkippedValue = depth_ > 1 || (depth_ == 1 && field_ == Field::kNone);
    if (problem.id == 406 && !inSkippedValue) return scalar(shortened(lastRead));

    // The library's text reads "[json.exception.parse_error.101] parse error at line 1, column 2:
    // ..." or "[json.exception.out_of_range.406] number overflow parsing '1e400'": keep its what.
    // The where is counted here from the offset of the byte at fault (the start of the number for
    // 406): the library puts a newline at fault at column 0 of the next line, and gives 406 none.
    std::string_view what = problem.what();
    constexpr std::string_view kMarker = "parse error at ";
    if (size_t at = what.find(kMarker); at != std::string_view::npos) {
      what.remove_prefix(at + kMarker.size());
      if (size_t colon = what.find(": "); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
    } else if (size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    size_t fault = problem.id == 406 && position >= lastRead.size() ? position - lastRead.size()
                   : position > 0                                   ? position - 1
                                                                    : 0;
    error = lineAndColumn(text_, fault) + ": ";
    if (fault < text_.size() && text_[fault] == '\0') {
      error += kNulProblem;
      return false;
    }
    // The library quotes the whole token it was reading, which can be most of the file.
    size_t quoted = lastRead.size() > kLongToken ? what.find(lastRead) : std::string_view::npos;
    if (quoted == std::string_view::npos) {
      error += what;
    } else {
      error += what.substr(0, quoted);
      error += endOf(lastRead);
      error += what.substr(quoted + lastRead.size());
    }
    return false;
  }

 private:
  static constexpr size_t kLongToken = 40;

  // The last bytes of a long token, where the parser stopped, not starting inside a UTF-8
  // sequence.
  static std::string endOf(const std::string& token) {
    size_t from = token.size() - kLongToken;
    while (from < token.size() && (static_cast<unsigned char>(token[from]) & 0xC0) == 0x80) ++from;
    return "..." + token.substr(from);
  }

  static std::string shortened(const std::string& written) {
    return written.size() <= 24 ? written : written.substr(0, 24) + "...";
  }

  bool atMemberValue() const { return depth_ == 1; }

  // A scalar that is not a string: an integer field takes only the integers handled apart.
  bool scalar(const std::string& what) {
    if (!atMemberValue() || field_ == Field::kNone) return outsideFields(what);
    return typeError(what);
  }

  bool integer(int64_t value, const std::string& written) {
    if (!atMemberValue() || field_ == Field::kNone) return outsideFields("a number");
    if (!isIntegerField(field_)) return typeError("a number");
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      return typeError(shortened(written));
    }
    int32_t& target = field_ == Field::kBaudRate   ? config.BaudRate
                      : field_ == Field::kDataBits ? config.DataBits
                                                   : config.StopBits;
    target = static_cast<int32_t>(value);
    return true;
  }

  bool open(const char* what) {
    if (depth_ == 0 && std::string_view(what) == "an object") {
      depth_ = 1;
      field_ = Field::kNone;
      return true;
    }
    if (depth_ == 0) return outsideFields(what);
    if (atMemberValue() && field_ != Field::kNone) return typeError(what);
    ++depth_;
    return true;
  }

  // Outside the top-level object's known members: at depth 0 only an object or null will do,
  // deeper down (or under an unknown member) anything goes.
  bool outsideFields(const std::string& what) {
    if (depth_ != 0) return true;
    error = lineAndColumn(text_, skipSpace(text_, firstValueOffset())) +
            ": the settings must be a JSON object, not " + what;
    return false;
  }

  size_t firstValueOffset() const {
    // The parser skips a UTF-8 byte-order mark before the value.
    return text_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  }

  bool typeError(const std::string& what) {
    const char* wanted =
        isIntegerField(field_) ? "a whole number within signed 32 bits" : "a string";
    error = lineAndColumn(text_, valueStart_) + ": " + nameOf(field_) + " takes " + wanted +
            ", not " + what;
    return false;
  }

  std::string_view text_;
  const size_t* consumed_;
  size_t depth_ = 0;
  Field field_ = Field::kNone;
  size_t valueStart_ = 0;
};

}  // namespace

Result<RS485Config> decodeSettings(std::string_view text) {
  Result<RS485Config> result;
  size_t consumed = 0;
  SettingsReader reader(text, &consumed);
  try {
    json::sax_parse(CountingIterator(text.data(), &consumed),
                    CountingIterator(text.data() + text.size(), nullptr), &reader);
  } catch (const std::bad_alloc&) {
    reader.error = systemErrorText(ENOMEM);
  } catch (const std::exception& problem) {
    // The parser reports through the reader; anything thrown past it (memory) still ends here.
    if (reader.error.empty()) reader.error = problem.what();
  }
  if (!reader.error.empty()) {
    result.error = Error(std::move(reader.error));
    return result;
  }
  result.value = std::move(reader.config);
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

namespace {
RS485Config gProcessSettings;
}

void adoptProcessSettings(const RS485Config& config) { gProcessSettings = config; }

const RS485Config& processSettings() { return gProcessSettings; }
