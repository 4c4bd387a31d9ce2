// The sizes a Modbus RTU frame may have. A frame is 4 to 256 bytes with its CRC: the unit address
// and the function code at least, 253 bytes of data at most.
#pragma once

#include <cstddef>

inline constexpr size_t kCrcSize = 2;
inline constexpr size_t kLongestFrame = 256;
// The bytes of a request before its CRC.
inline constexpr size_t kShortestRequest = 2;
inline constexpr size_t kLongestRequest = kLongestFrame - kCrcSize;
