// A byte sequence that owns its contents: requests, frames and read buffers.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;
