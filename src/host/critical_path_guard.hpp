#pragma once
// The two path guards every file-handling task shares: which paths are the
// operating system's or the agent's own (never deleted, quarantined, restored to or
// written by a transfer), and which path texts a transfer may name at all.

#include <cstddef>
#include <string_view>

namespace tarvexo {

inline constexpr std::size_t kMaxTransferPathBytes = 260;

// True when the trimmed, ASCII lower-cased path, or the same with every "/" turned
// into "\", contains "tarvexo" or begins with one of the critical prefixes.
bool is_critical_system_path(std::string_view path);

// True when the text (untrimmed) is 1 to kMaxTransferPathBytes bytes, holds no NUL
// byte and nowhere "..".
bool is_safe_transfer_path(std::string_view path);

}  // namespace tarvexo
