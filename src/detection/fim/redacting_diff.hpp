#pragma once
// Keeping secrets out of reported text: private-key blocks and the values of
// secret-looking assignments are blanked, and the short line diff of a changed file
// (or command output) is taken over the blanked texts only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvexo::detection::fim {

inline constexpr std::string_view kRedactedPrivateKey = "[REDACTED_PRIVATE_KEY]";
inline constexpr std::string_view kRedactedValue = "[REDACTED]";

// Above this many old × new line pairs the diff counts lines instead of aligning them.
inline constexpr std::size_t kMaxDiffLinePairs = 20000;
inline constexpr std::size_t kMaxDiffLines = 12;
inline constexpr std::size_t kMaxDiffChars = 480;

// Every PEM private-key block becomes "[REDACTED_PRIVATE_KEY]", then every
// assignment to a secret-looking name keeps its name and separator and loses its
// value to "[REDACTED]". Safe from any thread.
std::string redact_secrets(std::string_view text);

// At most 12 lines "L{n}: - {old line}" / "L{n}: + {new line}", joined, trimmed and
// cut to 480 characters, describing how `new_text` differs from `old_text` once both
// are redacted. Nothing when the texts are equal or differ only inside secrets or
// line endings.
std::optional<std::string> diff_file_contents(std::string_view old_text, std::string_view new_text);

}  // namespace tarvexo::detection::fim
