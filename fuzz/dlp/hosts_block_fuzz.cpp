// The hosts file is the machine's, whatever it holds: rewriting the agent's block
// must keep every line outside a block, in order, and be settled after one run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dlp/dlp_host_enforcement.hpp"
#include "foundation/text.hpp"

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

void require_hosts(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Input: the hosts text, a NUL byte, then the domain entries one a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = bytes.find('\0');
  const std::string_view hosts = bytes.substr(0, split);
  if (!is_valid_utf8(hosts)) return 0;  // such a file is refused before the rewrite
  std::vector<std::string> entries;
  if (split != std::string_view::npos) {
    for (auto line : split_lines(bytes.substr(split + 1))) entries.emplace_back(line);
  }

  auto rewritten = dlp::rewrite_hosts_block_section(hosts, entries);
  if (!rewritten) return 0;

  std::vector<std::string> outside;
  bool inside = false;
  for (std::string_view line : split_lines(hosts)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line) == dlp::kHostsBlockStart) {
      inside = true;
    } else if (trim(line) == dlp::kHostsBlockEnd) {
      inside = false;
    } else if (!inside) {
      outside.emplace_back(line);
    }
  }
  while (!outside.empty() && outside.back().empty()) outside.pop_back();

  const std::vector<std::string_view> lines = split_lines(*rewritten);
  require_hosts(lines.size() >= outside.size());
  for (std::size_t i = 0; i < outside.size(); ++i) require_hosts(lines[i] == outside[i]);
  require_hosts(rewritten->empty() || rewritten->ends_with('\n'));
  require_hosts(lines.size() <= outside.size() + 1 + 2 + 2 * dlp::kMaxHostsBlockDomains);
  auto again = dlp::rewrite_hosts_block_section(*rewritten, entries);
  require_hosts(again && *again == *rewritten);
  return 0;
}
