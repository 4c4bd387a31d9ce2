// Hex text: two digits a byte, high half first, lower-case letters, no separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

// Appends the hex text of `size` bytes at `data` to `out`.
void appendHex(std::string& out, const uint8_t* data, size_t size);

std::string hexText(const Bytes& bytes);

// Decodes hex text of either letter case. Text that is not an even number of hex digits is refused
// as a whole, with the offending character and its position (counted from 1), so that a typo can
// never put a shorter frame on the bus than the one asked for. Empty text gives no bytes.
Result<Bytes> decodeHex(std::string_view text);

// True when `text` is one or more hex digits and nothing else.
bool isHexDigits(std::string_view text);

// True when `text` is a byte or number typed in hex: hex digits, with or without a 0x prefix.
bool isHexWord(std::string_view text);
