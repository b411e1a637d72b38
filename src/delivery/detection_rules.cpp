#include "delivery/detection_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::delivery {
namespace {

constexpr std::size_t kHashBlockBytes = 65536;

DetectionOutcome invalid(std::string_view text) { return {DetectionKind::InvalidRule, std::string(text)}; }
DetectionOutcome detected(std::string text) { return {DetectionKind::Detected, std::move(text)}; }
DetectionOutcome not_detected(std::string text) { return {DetectionKind::NotDetected, std::move(text)}; }

// A listed key whose value is not a string counts as absent; texts are trimmed.
std::optional<std::string> rule_text(const json::Value& rule, std::string_view key) {
  const json::Value* value = json::find_member(rule, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(trim(value->get_ref<const std::string&>()));
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool has_dot_dot_segment(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of("/\\", start);
    if (text.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_absolute_rule_path(std::string_view path) {
  if (path.starts_with('/')) return true;
  return path.size() >= 3 && is_ascii_alpha(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

bool is_valid_rule_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxRulePathBytes && !has_control(path) &&
         is_absolute_rule_path(path) && !has_dot_dot_segment(path);
}

// The file's digest, or none when it is not a regular file or cannot be read (a
// device put at the path would otherwise be read without end).
std::optional<std::string> hash_file(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  const UniqueFd& fd = file->fd;
  Sha256Hasher hasher;
  std::array<std::uint8_t, kHashBlockBytes> block{};
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update(std::span(block.data(), static_cast<std::size_t>(n)));
  }
  return hex_encode(hasher.finish());
}

DetectionOutcome evaluate_file_exists(const json::Value& rule, const InstalledAppSource&) {
  const std::string path = rule_text(rule, "path").value_or("");
  if (!is_valid_rule_path(path)) return invalid("Geçersiz tespit dosya yolu.");
  const std::string expected = rule_text(rule, "sha256").value_or("");
  if (!expected.empty() && !is_sha256_hex(expected)) {
    return invalid("Geçersiz dosya SHA-256 doğrulama değeri.");
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return not_detected("Dosya bulunamadı");
  if (expected.empty()) return detected("Dosya doğrulandı");
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return not_detected("Hedef normal bir dosya değil");
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxRuleHashedFileBytes) {
    return not_detected("Dosya SHA-256 doğrulama sınırını (64 MB) aşıyor");
  }
  const auto digest = hash_file(path);
  if (!digest) return not_detected("Dosya okunamadı");
  return equals_ignore_ascii_case(*digest, expected) ? detected("Dosya doğrulandı")
                                                     : not_detected("Dosya SHA-256 eşleşmiyor");
}

DetectionOutcome evaluate_installed_app(const json::Value& rule, const InstalledAppSource& installed_apps) {
  const std::string name = rule_text(rule, "name_contains").value_or("");
  const std::size_t name_chars = count_scalars(name);
  if (name_chars < kMinAppNameChars || name_chars > kMaxAppNameChars || has_control(name)) {
    return invalid("Uygulama adı eşleşmesi 2 ile 120 karakter arasında olmalıdır.");
  }
  const std::string min_version = rule_text(rule, "min_version").value_or("");
  if (count_scalars(min_version) > kMaxMinVersionChars || has_control(min_version)) {
    return invalid("Geçersiz asgari sürüm kısıtı.");
  }
  const std::string needle = unicode_lowercase(name);
  for (const auto& app : installed_apps()) {
    if (!unicode_lowercase(app.name).contains(needle)) continue;
    if (!min_version.empty() && !(app.version && version_at_least(*app.version, min_version))) continue;
    return detected(app.name + " (" + app.version.value_or("sürüm yok") + ")");
  }
  return not_detected("'" + name + "' kurulu yazılımlarda bulunamadı");
}

bool is_valid_subkey(std::string_view subkey) {
  return !subkey.empty() && subkey.size() <= kMaxRegistrySubkeyBytes && !subkey.starts_with('/') &&
         !subkey.starts_with('\\') && !has_control(subkey) && !subkey.contains('"') &&
         !subkey.contains('\'') && !has_dot_dot_segment(subkey);
}

bool is_valid_optional_registry_text(const std::optional<std::string>& text) {
  return !text || (text->size() <= kMaxRegistryValueBytes && !has_control(*text));
}

DetectionOutcome evaluate_registry_key(const json::Value& rule, const InstalledAppSource&) {
  const std::string hive = ascii_uppercase(rule_text(rule, "hive").value_or(""));
  if (hive != "HKLM" && hive != "HKCU") {
    return invalid("Kayıt defteri kuralı için hive HKLM veya HKCU olmalıdır.");
  }
  if (!is_valid_subkey(rule_text(rule, "subkey").value_or(""))) {
    return invalid("Geçersiz kayıt defteri alt anahtarı.");
  }
  if (!is_valid_optional_registry_text(rule_text(rule, "value_name"))) {
    return invalid("Geçersiz kayıt defteri değer adı.");
  }
  if (!is_valid_optional_registry_text(rule_text(rule, "expected_value"))) {
    return invalid("Geçersiz beklenen kayıt defteri değeri.");
  }
  return not_detected("Kayıt defteri kuralı yalnızca Windows'ta geçerlidir");
}

bool is_braced_guid(std::string_view code) {
  if (code.size() != kProductCodeChars || code.front() != '{' || code.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < code.size(); ++i) {
    const bool dash_position = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = code[i];
    if (dash_position ? c != '-' : !is_hex_digit(c)) return false;
  }
  return true;
}

DetectionOutcome evaluate_msi_product_code(const json::Value& rule, const InstalledAppSource&) {
  if (!is_braced_guid(rule_text(rule, "product_code").value_or(""))) {
    return invalid("Geçersiz MSI ProductCode GUID değeri.");
  }
  return not_detected("MSI kuralı yalnızca Windows'ta geçerlidir");
}

struct RuleType {
  std::string_view name;
  DetectionOutcome (*evaluate)(const json::Value& rule, const InstalledAppSource& installed_apps);
};

constexpr RuleType kRuleTypes[] = {
    {"file_exists", &evaluate_file_exists},
    {"installed_app", &evaluate_installed_app},
    {"registry_key", &evaluate_registry_key},
    {"msi_product_code", &evaluate_msi_product_code},
};

std::uint64_t version_piece(std::string_view piece) {
  const auto digits_end = std::ranges::find_if_not(piece, is_ascii_digit);
  std::uint64_t number = 0;
  const char* first = piece.data();
  const char* last = first + (digits_end - piece.begin());
  if (first == last || std::from_chars(first, last, number).ec != std::errc()) return 0;
  return number;
}

std::vector<std::uint64_t> version_pieces(std::string_view version) {
  std::vector<std::uint64_t> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    pieces.push_back(version_piece(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

}  // namespace

bool version_at_least(std::string_view installed, std::string_view minimum) {
  minimum = trim(minimum);
  if (minimum.empty()) return true;
  const auto have = version_pieces(trim(installed));
  const auto want = version_pieces(minimum);
  for (std::size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    const std::uint64_t a = i < have.size() ? have[i] : 0;
    const std::uint64_t b = i < want.size() ? want[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

DetectionOutcome evaluate_detection_rule(const std::optional<json::Value>& rule,
                                         const InstalledAppSource& installed_apps) {
  if (!rule || !rule->is_object()) return {};
  const std::string type = ascii_lowercase(rule_text(*rule, "type").value_or(""));
  if (type.empty() || type == "none") return {};
  const auto* entry = std::ranges::find(kRuleTypes, type, &RuleType::name);
  if (entry == std::end(kRuleTypes)) return invalid("Desteklenmeyen tespit kuralı türü.");
  return entry->evaluate(*rule, installed_apps);
}

}  // namespace tarvexo::delivery
