#pragma once
// The order of release versions. A version text gives a list of numbers; two lists
// compare element by element, and where one is a prefix of the other the longer one
// is newer (1.2.0 is newer than 1.2). That is exactly the ordering of
// std::vector<std::uint64_t>, so the lists are compared with <, == and <=>.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvexo::delivery::update {

using VersionNumbers = std::vector<std::uint64_t>;

// Leading lower-case "v"s are dropped; every "."-separated piece gives one number
// (trimmed, an optional leading "+"), 0 where the piece is not an unsigned 64-bit
// decimal. Never empty.
VersionNumbers parse_version_numbers(std::string_view text);

}  // namespace tarvexo::delivery::update
