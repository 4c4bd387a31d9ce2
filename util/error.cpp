#include "util/error.h"

#include <cctype>
#include <cstring>

std::string systemErrorText(int errnoValue) {
  // strerror's texts are in the C locale, which we never leave: "No such file or directory".
  std::string text = std::strerror(errnoValue);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
