#pragma once

#include <string_view>

namespace tarvexo::agent {

inline constexpr std::string_view kAgentVersion = "0.5.33";

// The process entry: reads the command line and runs exactly one job; returns the
// process exit status.
int agent_main(int argc, char** argv);

}  // namespace tarvexo::agent
