// decodeHex against its contract: it succeeds exactly on an even run of hex digits, the bytes
// it gives encode back to the lower-cased text, and a refusal names the first offending character
// or, when there is none, the odd length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/hex.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t firstBad = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isHexDigit(text[i])) {
      firstBad = i;
      break;
    }
  }
  bool wellFormed = firstBad == text.size() && text.size() % 2 == 0;

  Result<Bytes> decoded = decodeHex(text);
  require(!decoded.error == wellFormed);
  if (wellFormed) {
    std::string expected;
    for (char c : text) expected += lowered(c);
    require(decoded.value.size() == text.size() / 2);
    require(hexText(decoded.value) == expected);
  } else if (firstBad < text.size()) {
    const std::string& message = decoded.error.message();
    require(message.starts_with("not a hex digit: "));
    require(message.ends_with(" at position " + std::to_string(firstBad + 1)));
  } else {
    require(decoded.error.message().starts_with("odd number of hex digits (" +
                                                std::to_string(text.size()) + ")"));
  }
  return 0;
}
