// JSON's tokens, cut from a text one at a time in one pass over it, for the settings decoder. Bytes
// that are no token are a fault, described where reading them stopped, from the token read so far;
// no token is read twice. Also what a message about the text needs: where an offset stands, as an
// editor shows it, and a token quoted on one line of bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class JsonToken {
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

// How a message names a token; kNul and kFault are never named.
const char* jsonTokenName(JsonToken token);

// Where an editor puts the byte at `offset`, as "line L, column C": lines counted by line feeds,
// columns by characters (a UTF-8 sequence is one, a tab is one), both from 1, a leading byte-order
// mark not counted. A byte inside a character is at that character's column.
std::string lineAndColumn(std::string_view text, size_t offset);

// `token` as a message quotes it: only its end, where reading it stopped, when it is long (never
// starting inside a UTF-8 sequence), and each control byte spelled out so the message stays on one
// line.
std::string quotedToken(std::string_view token);

class JsonLexer {
 public:
  explicit JsonLexer(std::string_view text) : text_(text) {}

  // Reads the token after the last one, past white space (and, first, a byte-order mark). A
  // string's value is decoded only when `keepString` asks for it: a skipped one costs no memory.
  JsonToken next(bool keepString);

  // The offsets of the token's first byte and of the byte after it.
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  std::string_view written() const { return text_.substr(start_, end_ - start_); }
  // A kString's value, its escapes decoded, when next() was asked to keep it.
  std::string& stringValue() { return string_; }
  // True when a kFloat is beyond the range of a double.
  bool beyondDouble() const;

  // For kNul and kFault: the offset of the byte where reading stopped (the text's size at its
  // end); for kFault, what rule the token breaks and the token up to there.
  size_t fault() const { return fault_; }
  const std::string& problem() const { return problem_; }

 private:
  static constexpr int kNoByte = -1;  // past the end of the text
  int byteAt(size_t offset) const {
    return offset < text_.size() ? static_cast<unsigned char>(text_[offset]) : kNoByte;
  }

  JsonToken scanSpelling(std::string_view spelling, JsonToken token);
  JsonToken scanNumber();
  JsonToken scanString();
  // The code unit of the four hex digits after `at`, leaving `at` on the last; -1 when one is not
  // a hex digit, leaving `at` on it.
  int codeUnit(size_t& at) const;
  // Notes the fault at `at`: a NUL byte there is named as such (kNul), anything else by `problem`
  // and the token read up to it (kFault).
  JsonToken fail(size_t at, std::string_view problem);

  std::string_view text_;
  size_t start_ = 0, end_ = 0;
  bool keepString_ = false;
  std::string string_;
  size_t fault_ = 0;
  std::string problem_;
};
