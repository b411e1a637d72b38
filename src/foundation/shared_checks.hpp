#pragma once
// Checks shared by several areas: manageable account names and path exclusion patterns.

#include <string_view>

namespace tarvexo {

// The text as it stands (no trimming) is 1 to 64 bytes of ASCII letters, digits,
// ".", "_" and "-", not beginning with "-".
bool is_account_name_shape(std::string_view name);

// Of that shape after trimming, and not one of the agent's own accounts (any letter
// case).
bool is_manageable_account_name(std::string_view name);

// Compiled-size limit of a "sregex:" expression.
inline constexpr int kExclusionRegexMaxBytes = 262144;

// Whether `path` is excluded by `pattern`: after trimming, "sregex:" followed by a
// regular expression that matches anywhere in the path, or a wildcard pattern ("*"
// any run of bytes, "?" one byte) matched against the whole path, with "\" read as
// "/" and ASCII letters folded; a wildcard pattern without a separator is also
// matched against the path's last component.
bool path_matches_exclusion(std::string_view pattern, std::string_view path);

}  // namespace tarvexo
