// decodeSettings against what must hold for any bytes:
// - a refusal says where and what: "line L, column C: ..." with L and C inside the text (C may
//   stand one past the end of its line), on one line of bounded length whatever the input;
//   columns count characters (a UTF-8 sequence is one) after a leading byte-order mark;
// - a refusal never points past the first NUL byte, and names a NUL byte exactly when it points
//   at one; "unexpected end of input" points past the last byte; a refusal of a value's kind
//   points at the first byte of such a value;
// - a record comes only from strict JSON (no comments, no raw NUL byte anywhere) whose value is an
//   object or null, and strict JSON is never refused for its syntax;
// - a field equals the value of the one member naming it (in any letter case) when that member is
//   not null, and keeps its empty value when no member names it, however deep other members nest;
// - the record survives a round trip: encoded back to JSON it decodes to itself, and its settings
//   line shows its six values in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.h"

namespace {

using json = nlohmann::json;

void require(bool holds) {
  if (!holds) std::abort();
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Reads a decimal count at `at`, moving past it; -1 when there is none.
long long countAt(std::string_view text, size_t& at) {
  long long value = -1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 1000000000000) {
    value = (value < 0 ? 0 : value * 10) + (text[at++] - '0');
  }
  return value;
}

constexpr std::string_view kNulProblem = ": a NUL byte, which JSON does not allow";

// The bytes of the character at `at` as a UTF-8 decoder shows it: a well-formed sequence, the
// longest start of one that it replaces by a single U+FFFD, or one byte that starts none.
size_t characterLength(std::string_view text, size_t at) {
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byteAt(at);
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 1;
  // The ranges of the second byte, from the table of well-formed byte sequences.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  size_t taken = 1;
  while (taken < length && at + taken < text.size() && byteAt(at + taken) >= low &&
         byteAt(at + taken) <= high) {
    ++taken;
    low = 0x80;
    high = 0xBF;
  }
  return taken;
}

// The offset of the character at `line` and `column`, counted as an editor counts them: lines
// by line feeds, columns by characters after a leading byte-order mark. npos when the text has no
// such place; the place just past the end of a line is one.
size_t offsetAt(std::string_view text, long long line, long long column) {
  size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (long long l = 1; l < line; ++l) {
    size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) return std::string_view::npos;
    at = feed + 1;
  }
  for (long long c = 1; c < column; ++c) {
    if (at >= text.size() || text[at] == '\n') return std::string_view::npos;
    at += characterLength(text, at);
  }
  return at;
}

void checkRefusal(std::string_view text, const std::string& message) {
  constexpr std::string_view kLine = "line ", kColumn = ", column ";
  require(message.size() <= 400 && message.find('\n') == std::string::npos);
  require(message.starts_with(kLine));
  size_t at = kLine.size();
  long long line = countAt(message, at);
  require(std::string_view(message).substr(at, kColumn.size()) == kColumn);
  at += kColumn.size();
  long long column = countAt(message, at);
  require(std::string_view(message).substr(at, 2) == ": " && message.size() > at + 2);
  require(line >= 1 && column >= 1);

  size_t fault = offsetAt(text, line, column);  // where the character at fault begins
  require(fault <= text.size());
  bool namesNul = std::string_view(message).substr(at).starts_with(kNulProblem);
  size_t firstNul = text.find('\0');
  if (firstNul != std::string_view::npos) require(fault <= firstNul);
  require(namesNul == (fault < text.size() && text[fault] == '\0'));
  // A syntax error's words come first, "syntax error while parsing CONTEXT - unexpected TOKEN",
  // then what was last read, which may hold any text.
  std::string_view problem = std::string_view(message).substr(at + 2);
  if (size_t dash = problem.find(" - ");
      problem.starts_with("syntax error while parsing ") &&
      problem.substr(dash + 3).starts_with("unexpected end of input")) {
    require(fault == text.size());
  }

  constexpr std::string_view kNot = ", not ";
  bool refusesKind = problem.starts_with("the settings must be a JSON object, not ");
  for (std::string_view field : {"GateWay takes ", "Address takes ", "BaudRate takes ",
                                 "DataBits takes ", "StopBits takes ", "Parity takes "}) {
    refusesKind = refusesKind || problem.starts_with(field);
  }
  if (refusesKind) {
    require(problem.find(kNot) != std::string_view::npos);
    std::string_view kind = problem.substr(problem.find(kNot) + kNot.size());
    require(fault < text.size());
    char first = text[fault];
    if (kind == "a string") {
      require(first == '"');
    } else if (kind == "an object") {
      require(first == '{');
    } else if (kind == "an array") {
      require(first == '[');
    } else if (kind == "true" || kind == "false") {
      require(first == kind[0]);
    } else {
      require(first == '-' || (first >= '0' && first <= '9'));
    }
  }
}

// The members of `object` naming `field` in any letter case.
std::vector<const json*> membersNaming(const json& object, std::string_view field) {
  std::vector<const json*> members;
  for (const auto& [key, value] : object.items()) {
    if (lowered(key) == lowered(field)) members.push_back(&value);
  }
  return members;
}

void checkAgainstDocument(const json& document, const RS485Config& record) {
  if (document.is_null()) {
    require(record == RS485Config{});
    return;
  }
  auto check = [&](std::string_view name, const auto& field) {
    std::vector<const json*> members = membersNaming(document, name);
    if (members.empty()) require(field == std::decay_t<decltype(field)>{});
    if (members.size() == 1 && !members[0]->is_null()) require(*members[0] == field);
  };
  check("GateWay", record.GateWay);
  check("Address", record.Address);
  check("BaudRate", record.BaudRate);
  check("DataBits", record.DataBits);
  check("StopBits", record.StopBits);
  check("Parity", record.Parity);
}

void checkRoundTrip(const RS485Config& record) {
  json encoded = {{"GateWay", record.GateWay},   {"Address", record.Address},
                  {"BaudRate", record.BaudRate}, {"DataBits", record.DataBits},
                  {"StopBits", record.StopBits}, {"Parity", record.Parity}};
  // A decoded text field holds valid UTF-8, so encoding it cannot fail.
  std::string text = encoded.dump(-1, ' ', false, json::error_handler_t::strict);
  Result<RS485Config> again = decodeSettings(text);
  require(!again.error && again.value == record);
  again = decodeSettings(lowered(text));
  require(!again.error && again.value.BaudRate == record.BaudRate);

  std::string line = settingsLine(record);
  require(line.starts_with("{") && line.ends_with("}\n"));
  std::string_view inner = std::string_view(line).substr(1, line.size() - 3);
  for (const std::string* value : {&record.GateWay, &record.Address, &record.Parity}) {
    if (value->find(' ') != std::string::npos) return;  // the blanks between values blur
  }
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t blank; (blank = inner.find(' ', start)) != std::string_view::npos;
       start = blank + 1) {
    values.emplace_back(inner.substr(start, blank - start));
  }
  values.emplace_back(inner.substr(start));
  require(values.size() == 6);
  require(values[0] == record.GateWay && values[1] == record.Address && values[5] == record.Parity);
  require(values[2] == std::to_string(record.BaudRate));
  require(values[3] == std::to_string(record.DataBits));
  require(values[4] == std::to_string(record.StopBits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<RS485Config> decoded = decodeSettings(text);
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);

  // The library's own parser takes a NUL byte for the end of the input, so it cannot judge that.
  bool holdsNul = text.find('\0') != std::string_view::npos;
  if (decoded.error) {
    const std::string& message = decoded.error.message();
    checkRefusal(text, message);
    // JSON that the library reads is refused for what it holds, never for its syntax.
    if (!document.is_discarded() && !holdsNul) {
      require(message.find("syntax error") == std::string::npos);
    }
    return 0;
  }
  require(!holdsNul);
  require(!document.is_discarded());
  require(document.is_object() || document.is_null());
  checkAgainstDocument(document, decoded.value);
  checkRoundTrip(decoded.value);
  return 0;
}
