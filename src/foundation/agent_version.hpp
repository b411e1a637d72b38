#pragma once
// The version of this build, set once by the build: the version line, every report,
// the one-shot summary and the updater's comparisons all carry this one text.

#include <string_view>

namespace tarvexo {

inline constexpr std::string_view kAgentVersion = TARVEXO_VERSION;

}  // namespace tarvexo
