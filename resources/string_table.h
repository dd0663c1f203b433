// The module's built-in string table: the fixed texts the server sends, each under its 16-bit
// ID. Only the loading code in response/ reads it directly.
#pragma once

#include <cstdint>
#include <string_view>

namespace resources {

// The text stored under `id`, or an empty view (null data) when the table has no such entry.
std::string_view StringTableText(uint16_t id);

}  // namespace resources
