// Texts the response actions read from tools, the kernel and operators: the update
// listing, the ARP table and registry paths must hold for any bytes.
#include <cstdint>
#include <string_view>
#include <variant>

#include "actions/network_actions.hpp"
#include "actions/package_actions.hpp"
#include "actions/registry_actions.hpp"
#include "detection/fim/registry_key_path.hpp"
#include "foundation/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The listing arrives as the runner's cleaned text, which is valid UTF-8.
  (void)json::dump_compact(actions::parse_software_update_list(decode_utf8_lossy(bytes)));
  (void)json::dump_compact(actions::parse_proc_net_arp(bytes));
  auto parsed = actions::parse_registry_path(bytes);
  if (auto* path = std::get_if<actions::RegistryPath>(&parsed)) {
    (void)actions::is_protected_registry_path(path->hive, path->subkey);
  }
  (void)detection::fim::normalize_registry_key_path(bytes);
  return 0;
}
