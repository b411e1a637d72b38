#pragma once

#include <string_view>

namespace tarvexo::agent {

// The project version, set once in the build.
inline constexpr std::string_view kAgentVersion = TARVEXO_VERSION;

// The process entry: reads the command line and runs exactly one job; returns the
// process exit status.
int agent_main(int argc, char** argv);

}  // namespace tarvexo::agent
