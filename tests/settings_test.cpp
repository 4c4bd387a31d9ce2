#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

std::string describe(const RS485Config& c) { return settingsLine(c); }

TEST(Settings, DecodesEveryRuleOfTheFile) {
  struct Case {
    std::string json;
    RS485Config expected;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {" \n\t null \r\n", {}},
      {R"({"GateWay":"gw","Address":"/dev/ttyS1","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"})",
       {"gw", "/dev/ttyS1", 9600, 8, 1, "N"}},
      // Case is ignored when no exact match exists.
      {R"({"baudrate":9600,"PARITY":"N","address":"/dev/x","dAtAbItS":7})",
       {"", "/dev/x", 9600, 7, 0, "N"}},
      // Unknown members are skipped whatever they hold, however deep.
      {R"({"Address":"/dev/x","Timeout":3,"Nested":{"BaudRate":"no","a":[1,{"b":[true,null]}]},"L":[[[]]]})",
       {"", "/dev/x", 0, 0, 0, ""}},
      // null leaves the field as it was.
      {R"({"BaudRate":9600,"BaudRate":null,"Address":null})", {"", "", 9600, 0, 0, ""}},
      // The last occurrence wins, across letter cases too.
      {R"({"StopBits":1,"StopBits":2})", {"", "", 0, 0, 2, ""}},
      {R"({"BaudRate":9600,"baudrate":19200})", {"", "", 19200, 0, 0, ""}},
      {R"({"baudrate":19200,"BaudRate":9600})", {"", "", 9600, 0, 0, ""}},
      // The signed 32-bit range, both ends, and the negative values the port refuses later.
      {R"({"BaudRate":2147483647,"DataBits":-2147483648,"StopBits":-1})",
       {"", "", 2147483647, -2147483648, -1, ""}},
      {R"({"BaudRate":-0})", {}},
      // String escapes are decoded; values are kept exactly, spaces and all.
      {R"({"Address":"/dev/tty\u00e9 \"x\"\\","Parity":"e","GateWay":" "})",
       {" ", "/dev/tty\xc3\xa9 \"x\"\\", 0, 0, 0, "e"}},
      // A byte-order mark before the value is tolerated.
      {"\xEF\xBB\xBF{\"DataBits\":5}", {"", "", 0, 5, 0, ""}},
  };
  for (const Case& c : cases) {
    Result<RS485Config> decoded = decodeSettings(c.json);
    EXPECT_FALSE(decoded.error) << c.json << ": " << decoded.error.message();
    EXPECT_TRUE(decoded.value == c.expected)
        << c.json << " gave " << describe(decoded.value) << " wanted " << describe(c.expected);
  }
}

TEST(Settings, RefusesWhatDoesNotDecodeSayingWhereAndWhat) {
  struct Case {
    std::string json;
    std::string message;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {R"({"BaudRate":"9600"})",
       "line 1, column 13: BaudRate takes a whole number within signed 32 bits, not a string"},
      {"{\n  \"Address\": \"/dev/x\",\n  \"BaudRate\": 9600.0\n}",
       "line 3, column 15: BaudRate takes a whole number within signed 32 bits, not 9600.0"},
      {R"({"DataBits":1e3})",
       "line 1, column 13: DataBits takes a whole number within signed 32 bits, not 1e3"},
      {R"({"StopBits":2147483648})",
       "line 1, column 13: StopBits takes a whole number within signed 32 bits, not 2147483648"},
      {R"({"StopBits":-2147483649})",
       "line 1, column 13: StopBits takes a whole number within signed 32 bits, not -2147483649"},
      {R"({"StopBits":18446744073709551616})",
       "line 1, column 13: StopBits takes a whole number within signed 32 bits, not "
       "18446744073709551616"},
      {R"({"BaudRate":true})",
       "line 1, column 13: BaudRate takes a whole number within signed 32 bits, not true"},
      {R"({"BaudRate":[9600]})",
       "line 1, column 13: BaudRate takes a whole number within signed 32 bits, not an array"},
      {R"({"Address":5})", "line 1, column 12: Address takes a string, not a number"},
      {R"({"parity" : false})", "line 1, column 13: Parity takes a string, not false"},
      {R"({"GateWay":{}})", "line 1, column 12: GateWay takes a string, not an object"},
      {"[]", "line 1, column 1: the settings must be a JSON object, not an array"},
      {"  \"x\"", "line 1, column 3: the settings must be a JSON object, not a string"},
      {"42", "line 1, column 1: the settings must be a JSON object, not a number"},
      {"true", "line 1, column 1: the settings must be a JSON object, not true"},
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input..."},
      {"   ", "line 1, column 4: syntax error while parsing value - unexpected end of input..."},
      {"{} {}",
       "line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {R"({"Address":"x",})",
       "line 1, column 16: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {"{\"Address\": \"x\" // comment\n}",
       "line 1, column 17: syntax error while parsing object - invalid literal..."},
      {R"({"Address":"x")", "line 1, column 15: syntax error while parsing object..."},
      {"{\"Address\":\"\xff\"}",
       "line 1, column 13: syntax error while parsing value - invalid string: ill-formed UTF-8 "
       "byte..."},
      // A newline at fault is placed where it stands, not at column 0 of the next line.
      {"{\"Address\":\"a\nb\"}",
       "line 1, column 14: syntax error while parsing value - invalid string: control character "
       "U+000A (LF)..."},
      // Numbers beyond the range of a double: where they are a value of ours, they are numbers
      // that do not fit; in a skipped member the parser cannot go past them.
      {R"({"BaudRate":1e400})",
       "line 1, column 13: BaudRate takes a whole number within signed 32 bits, not 1e400"},
      {R"({"BaudRate":)" + std::string(400, '9') + "}",
       "line 1, column 13: BaudRate takes a whole number within signed 32 bits, not "
       "999999999999999999999999..."},
      {R"({"Address":-1e400})", "line 1, column 12: Address takes a string, not -1e400"},
      {"1e400", "line 1, column 1: the settings must be a JSON object, not 1e400"},
      {R"({"Skip":[1,-)" + std::string(400, '9') + "]}",
       "line 1, column 12: number overflow parsing '..." + std::string(40, '9') + "'"},
      // The token the parser was reading is quoted by its end only.
      {R"({"Address":"/dev/)" + std::string(2000, 'x') + R"(\q"})",
       "line 1, column 2019: syntax error while parsing value - invalid string: forbidden "
       "character after backslash; last read: '..." +
           std::string(38, 'x') + R"(\q')"},
  };
  for (const Case& c : cases) {
    Result<RS485Config> decoded = decodeSettings(c.json);
    ASSERT_TRUE(decoded.error) << c.json;
    const std::string& message = decoded.error.message();
    if (c.message.size() > 3 && c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.json << " gave: " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.json;
    }
  }
}

// The message's line and column are where an editor shows the byte at fault, whatever comes
// before it, and a NUL byte is called so wherever it stands.
TEST(Settings, RefusalsPointWhereAnEditorPoints) {
  using namespace std::string_literals;
  const std::string nul =
      ": a NUL byte, which JSON does not allow (a power cut while the file was written can leave "
      "these)";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string notAString =
      ": BaudRate takes a whole number within signed 32 bits, not a string";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      // A NUL byte, wherever it stands.
      {"\0\0\0\0\0\0\0\0"s, "line 1, column 1" + nul},
      {bom + "\0\0\0\0"s, "line 1, column 1" + nul},
      {" \n  \0{}"s, "line 2, column 3" + nul},
      {R"({"BaudRate":)"s + "\0}"s, "line 1, column 13" + nul},
      {R"({"BaudRate":96)"s + "\0}"s, "line 1, column 15" + nul},
      {R"({"Address":"/dev/)"s + "\0tty\"}"s, "line 1, column 18" + nul},
      {R"({"Address":"x",)"s + "\0\0}"s, "line 1, column 16" + nul},
      {R"({"Address":"x")"s + "\0\0"s, "line 1, column 15" + nul},
      {R"({"Address":"x"})"s + "\0{\"BaudRate\":\"x\"}"s, "line 1, column 16" + nul},
      {R"({"Address":"x"})"s + "\n\0\0\0\0"s, "line 2, column 1" + nul},
      {R"({"Skip":[1,{"a":"b)"s + "\0\"}]}"s, "line 1, column 19" + nul},
      {R"({"Skip":tr)"s + "\0e}"s, "line 1, column 11" + nul},
      {R"({"Skip":1.)"s + "\0}"s, "line 1, column 11" + nul},
      {R"({"Skip":"\)"s + "\0\"}"s, "line 1, column 11" + nul},
      {R"({"Skip":"\u00)"s + "\0\"}"s, "line 1, column 14" + nul},
      {"{\"GateWay\":\"\xE7\xBD\x91\xE5\x85\xB3\0\"}"s, "line 1, column 15" + nul},
      // The first fault in the file is the one named: a NUL byte after it is not reached.
      {R"({"BaudRate":"x")"s + "\0"s, "line 1, column 13" + notAString},
      // "end of input" is where the text really ends.
      {R"({"Address":"x")",
       "line 1, column 15: syntax error while parsing object - unexpected end "
       "of input; expected '}'"},
      // A byte-order mark is not counted.
      {bom + R"({"BaudRate":"x"})", "line 1, column 13" + notAString},
      {bom + " [1]", "line 1, column 2: the settings must be a JSON object, not an array"},
      {bom + R"({"Address":"x",})",
       "line 1, column 16: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      // Characters, not bytes: two, three and four bytes of UTF-8 each count as one column.
      {"{\"GateWay\":\"\xE7\xBD\x91\xE5\x85\xB3\",\"BaudRate\":\"x\"}",
       "line 1, column 28" + notAString},
      {"{\"Skip\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\", \"BaudRate\":\"9600\"}",
       "line 1, column 30" + notAString},
      {"{\"GateWay\":\"\xE7\xBD\x91\xFF\"}",
       "line 1, column 14: syntax error while parsing value - invalid string: ill-formed UTF-8 "
       "byte; last read: '\"\xE7\xBD\x91\xFF'"},
      // Ill-formed UTF-8 counts as an editor shows it: each longest start of a sequence that
      // could still be well-formed is one character, a byte that starts none is one.
      {"{\"GateWay\":\"\xE7\xBD\"}",
       "line 1, column 14: syntax error while parsing value - invalid string: ill-formed UTF-8 "
       "byte; last read: '\"\xE7\xBD\"'"},
      {"{\"GateWay\":\"\xE0\x80\"}",
       "line 1, column 14: syntax error while parsing value - invalid string: ill-formed UTF-8 "
       "byte; last read: '\"\xE0\x80'"},
      {"\xEF\xBF\0\0"s,
       "line 1, column 1: syntax error while parsing value - invalid BOM; must "
       "be 0xEF 0xBB 0xBF if given; last read: '\xEF\xBF'"},
      // A byte-order mark cut short counts as the one character an editor shows for it.
      {"\xEF\xBBx{}",
       "line 1, column 2: syntax error while parsing value - invalid BOM; must be "
       "0xEF 0xBB 0xBF if given; last read: '\xEF\xBBx'"},
      // A tab is one column.
      {"{\t\"BaudRate\":\"x\"}", "line 1, column 14" + notAString},
      {"{\n\t\t\"BaudRate\": \"x\"}", "line 2, column 15" + notAString},
      // Lines end at line feeds, so a CR before one changes no column on the next line.
      {"{\r\n\t\"Address\": \"x\",\r\n\t\"BaudRate\": \"x\"\r\n}",
       "line 3, column 14" + notAString},
      {"{\r\n\t\"Address\": \"x\"\r\n",
       "line 3, column 1: syntax error while parsing object - unexpected end of input; expected "
       "'}'"},
      // An unknown member's string is JSON all the same: a lone surrogate escape is refused.
      {R"({"Skip":"\udc00"})",
       R"(line 1, column 15: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '"\udc00')"},
      {R"({"Skip":"\ud800x"})",
       R"(line 1, column 16: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '"\ud800x')"},
  };
  for (const Case& c : cases) {
    Result<RS485Config> decoded = decodeSettings(c.json);
    EXPECT_EQ(decoded.error.message(), c.message) << testing::PrintToString(c.json);
  }
}

// A token that is not JSON is named by the rule it breaks, at the byte where reading it stopped,
// quoted from its own first byte.
TEST(Settings, RefusalsNameTheRuleATokenBreaks) {
  const std::string value = ": syntax error while parsing value - ";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"Skip":-x})",
       "line 1, column 10" + value + "invalid number; expected digit after '-'; last read: '-x'"},
      {R"({"Skip":1.x})",
       "line 1, column 11" + value + "invalid number; expected digit after '.'; last read: '1.x'"},
      {R"({"Skip":1ex})",
       "line 1, column 11" + value +
           "invalid number; expected '+', '-', or digit after exponent; last read: '1ex'"},
      {R"({"Skip":1E-})", "line 1, column 12" + value +
                              "invalid number; expected digit after exponent sign; last read: "
                              "'1E-}'"},
      {R"({"Skip":"\u12x4"})", "line 1, column 14" + value +
                                   R"(invalid string: '\u' must be followed by 4 hex digits; )"
                                   R"(last read: '"\u12x')"},
      {R"({"Skip":"\ud800\u0041"})",
       "line 1, column 21" + value +
           R"(invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; )"
           R"(last read: '"\ud800\u0041')"},
      {R"({"Skip":"\ud800\u00"})", "line 1, column 20" + value +
                                       R"(invalid string: '\u' must be followed by 4 hex )"
                                       R"(digits; last read: '"\ud800\u00"')"},
      {R"({"Skip":"a\)", "line 1, column 12" + value +
                             R"(invalid string: forbidden character after backslash; last )"
                             R"(read: '"a\')"},
      {R"({"Skip":"abc)",
       "line 1, column 13" + value + R"(invalid string: missing closing quote; last read: '"abc')"},
      {"{\"Skip\":\"a\x01\"}", "line 1, column 11" + value +
                                   R"(invalid string: control character U+0001 (SOH) must be )"
                                   R"(escaped to \u0001; last read: '"a<U+0001>')"},
      {"{\"Skip\":\"a\t\"}", "line 1, column 11" + value +
                                 R"(invalid string: control character U+0009 (HT) must be )"
                                 R"(escaped to \u0009 or \t; last read: '"a<U+0009>')"},
      // A line feed where a UTF-8 sequence goes on breaks the sequence.
      {"{\"Skip\":\"\xE7\n\"}", "line 1, column 11" + value +
                                    "invalid string: ill-formed UTF-8 byte; last read: "
                                    "'\"\xE7<U+000A>'"},
      {R"({"Skip":nul})", "line 1, column 12" + value + "invalid literal; last read: 'nul}'"},
      // Out of a value's place, the message says what was expected there.
      {"{x}",
       "line 1, column 2: syntax error while parsing object key - invalid literal; last read: "
       "'x'; expected string literal"},
      {R"({"a"x})",
       "line 1, column 5: syntax error while parsing object separator - invalid literal; last "
       "read: 'x'; expected ':'"},
      {R"({"Address":"x"} x)",
       "line 1, column 17: syntax error while parsing value - invalid literal; last read: 'x'; "
       "expected end of input"},
      // An unexpected token is placed at its last byte, where the parser stopped.
      {R"({"a" 12})",
       "line 1, column 7: syntax error while parsing object separator - unexpected number "
       "literal; expected ':'"},
      {R"({"a":[1 "b"]})",
       "line 1, column 11: syntax error while parsing array - unexpected string literal; "
       "expected ']'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeSettings(c.json).error.message(), c.message) << testing::PrintToString(c.json);
  }
}

TEST(Settings, SettingsLineShowsValuesAsTheyAre) {
  EXPECT_EQ(settingsLine({}), "{  0 0 0 }\n");
  EXPECT_EQ(settingsLine({"", "/dev/ttyS1", 9600, 8, 1, "N"}), "{ /dev/ttyS1 9600 8 1 N}\n");
  EXPECT_EQ(settingsLine({"gw 1", "/dev/a b", -1, 0, 2147483647, "e"}),
            "{gw 1 /dev/a b -1 0 2147483647 e}\n");
}

TEST(Settings, ReadingTheFileNamesTheFailedStepAndPath) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mbrtu-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string missing = (dir / "config.json").string();
  EXPECT_EQ(readSettingsFile(missing.c_str()).error.message(),
            "open " + missing + ": no such file or directory");

  std::filesystem::create_directory(dir / "config.json");
  EXPECT_EQ(readSettingsFile(missing.c_str()).error.message(),
            "read " + missing + ": is a directory");
  std::filesystem::remove(dir / "config.json");

  std::string big(200000, ' ');
  big.front() = '{';
  big.back() = '}';
  std::ofstream(dir / "config.json") << big;
  Result<std::string> read = readSettingsFile(missing.c_str());
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.value, big);
  std::filesystem::remove(dir / "config.json");

  // A file without end is refused once it passes the limit, not read until memory runs out.
  std::filesystem::create_symlink("/dev/zero", dir / "config.json");
  read = readSettingsFile(missing.c_str());
  EXPECT_EQ(read.error.message(), "read " + missing + ": file too large");
  EXPECT_EQ(read.value, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
