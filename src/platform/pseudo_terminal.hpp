#pragma once
// Opening a pseudo-terminal pair for an interactive shell.

#include <cstdint>
#include <optional>

#include "foundation/file_io.hpp"

namespace tarvexo::platform {

struct PseudoTerminal {
  // The agent's end.
  UniqueFd master;
  // The shell's terminal.
  UniqueFd slave;
};

// A pair whose terminal is `cols` × `rows`; nothing with errno set when it fails.
std::optional<PseudoTerminal> open_pseudo_terminal(std::uint16_t cols, std::uint16_t rows);

}  // namespace tarvexo::platform
