#pragma once
// A small reader of binary property lists, enough for the text values of a bundle's
// Info.plist: the trailer, the offset table, the top-level dictionary, and ASCII and
// UTF-16 strings. The files are written by users and read as root, so every size and
// offset is checked against the file before it is used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvexo::inventory {

inline constexpr std::string_view kBinaryPlistMagic = "bplist00";
// More objects than this is no Info.plist.
inline constexpr std::uint64_t kMaxBinaryPlistObjects = 1 << 20;

// The text of `key` in the top-level dictionary, as UTF-8 (unpaired surrogates and
// invalid bytes become U+FFFD); none when the bytes are no well-formed binary
// property list, the top object is no dictionary, the key is missing or its value
// is not a string.
std::optional<std::string> read_binary_plist_string(std::string_view bytes, std::string_view key);

}  // namespace tarvexo::inventory
