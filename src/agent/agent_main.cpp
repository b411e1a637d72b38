#include "agent/agent_main.hpp"

#include <cstdio>
#include <string_view>

namespace tarvexo::agent {

int agent_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-V" || arg == "--version") {
      std::printf("tarvexo-agent %s\n", kAgentVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "Hata: komut satırı henüz desteklenmiyor\n");
  return 2;
}

}  // namespace tarvexo::agent
