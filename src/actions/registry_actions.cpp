#include "actions/registry_actions.hpp"

#include <algorithm>
#include <array>

#include "foundation/text.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kInvalidPath = "Geçersiz Kayıt Defteri yolu.";
constexpr std::string_view kInvalidHive = "Geçersiz Kayıt Defteri kovanı.";
constexpr std::string_view kListWindowsOnly =
    "Windows Kayıt Defteri gezgini yalnızca Windows uç noktalarda desteklenir.";

struct HiveName {
  std::string_view name;
  RegistryHive hive;
};
constexpr std::array<HiveName, 10> kHiveNames = {{
    {"HKLM", RegistryHive::LocalMachine},
    {"HKEY_LOCAL_MACHINE", RegistryHive::LocalMachine},
    {"HKCU", RegistryHive::CurrentUser},
    {"HKEY_CURRENT_USER", RegistryHive::CurrentUser},
    {"HKCR", RegistryHive::ClassesRoot},
    {"HKEY_CLASSES_ROOT", RegistryHive::ClassesRoot},
    {"HKU", RegistryHive::Users},
    {"HKEY_USERS", RegistryHive::Users},
    {"HKCC", RegistryHive::CurrentConfig},
    {"HKEY_CURRENT_CONFIG", RegistryHive::CurrentConfig},
}};

constexpr std::array<std::string_view, 8> kProtectedLocalMachineKeys = {
    "sam",
    "security",
    "bcd00000000",
    "hardware",
    "system\\currentcontrolset\\control\\lsa",
    "software\\microsoft\\windows defender",
    "software\\tarvexo",
    "system\\currentcontrolset\\services\\tarvexo",
};

constexpr std::string_view kProductWord = "tarvexo";

std::string_view strip_backslashes(std::string_view text) {
  while (text.starts_with('\\')) text.remove_prefix(1);
  while (text.ends_with('\\')) text.remove_suffix(1);
  return text;
}

// The registry-path checks of both writing actions, then their refusal.
ActionResult registry_write(const Payload& payload, std::string_view protected_text,
                            std::string_view windows_only_text) {
  auto parsed = parse_registry_path(payload_string(payload, "path").value_or(""));
  if (auto* refusal = std::get_if<std::string>(&parsed)) return ActionResult{false, std::move(*refusal)};
  const auto& path = std::get<RegistryPath>(parsed);
  const bool is_protected = is_protected_registry_path(path.hive, path.subkey);
  return ActionResult{false, std::string(is_protected ? protected_text : windows_only_text)};
}

}  // namespace

std::variant<RegistryPath, std::string> parse_registry_path(std::string_view path) {
  std::string text(trim(path));
  std::ranges::replace(text, '/', '\\');
  if (text.empty() || text.size() > kMaxRegistryPathBytes || text.find('\0') != std::string::npos) {
    return std::string(kInvalidPath);
  }
  const std::string_view rest = strip_backslashes(text);
  if (rest.empty()) return std::string(kInvalidHive);
  const std::size_t separator = rest.find('\\');
  const std::string_view hive_text = trim(rest.substr(0, separator));
  const std::string_view subkey =
      separator == std::string_view::npos ? std::string_view{} : strip_backslashes(rest.substr(separator + 1));
  const std::string hive_name = ascii_uppercase(hive_text);
  for (const HiveName& known : kHiveNames) {
    if (known.name == hive_name) return RegistryPath{known.hive, std::string(subkey)};
  }
  return "Bilinmeyen Kayıt Defteri kovanı: " + std::string(hive_text);
}

bool is_protected_registry_path(RegistryHive hive, std::string_view subkey) {
  const std::string key = ascii_lowercase(strip_backslashes(trim(subkey)));
  if (key.find(kProductWord) != std::string::npos) return true;
  if (hive != RegistryHive::LocalMachine) return false;
  for (std::string_view protected_key : kProtectedLocalMachineKeys) {
    if (key == protected_key || (key.starts_with(protected_key) && key.size() > protected_key.size() &&
                                 key[protected_key.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

ActionResult backstage_reg_ls(const Payload&) { return ActionResult{false, std::string(kListWindowsOnly)}; }

ActionResult backstage_reg_set(const Payload& payload) {
  return registry_write(payload, "Korunan sistem veya Tarvexo Kayıt Defteri yolu düzenlenemez.",
                        "Windows Kayıt Defteri düzenleme yalnızca Windows uç noktalarda desteklenir.");
}

ActionResult backstage_reg_delete(const Payload& payload) {
  return registry_write(payload, "Korunan sistem veya Tarvexo Kayıt Defteri yolu silinemez.",
                        "Windows Kayıt Defteri silme yalnızca Windows uç noktalarda desteklenir.");
}

}  // namespace tarvexo::actions
