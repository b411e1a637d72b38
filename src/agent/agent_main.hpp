#pragma once

namespace tarvexo::agent {

// The process entry: reads the command line and runs exactly one job; returns the
// process exit status.
int agent_main(int argc, char** argv);

}  // namespace tarvexo::agent
