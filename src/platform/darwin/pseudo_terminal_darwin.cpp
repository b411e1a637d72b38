#include "platform/pseudo_terminal.hpp"

#include <util.h>
#include <sys/ioctl.h>

namespace tarvexo::platform {

std::optional<PseudoTerminal> open_pseudo_terminal(std::uint16_t cols, std::uint16_t rows) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) < 0) return std::nullopt;
  return PseudoTerminal{UniqueFd(master), UniqueFd(slave)};
}

}  // namespace tarvexo::platform
