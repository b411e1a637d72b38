#include "inventory/baseline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "host/managed_file_path.hpp"
#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/shared_checks.hpp"
#include "foundation/text.hpp"

namespace tarvexo::inventory {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPayloadMissing = "Yapılandırma temeli yükü eksik.";
constexpr std::string_view kPayloadInvalid = "Yapılandırma temeli yükü geçersiz: ";
constexpr std::string_view kBadMode = "Temel modu yalnızca audit veya remediate olabilir.";
// "Yapılandırma temeli 1..{} kural içermelidir." with the item limit.
std::string bad_item_count_message() {
  return "Yapılandırma temeli 1.." + std::to_string(kMaxBaselineItems) + " kural içermelidir.";
}

constexpr std::string_view kCompliant = "compliant";
constexpr std::string_view kDrifted = "drifted";
constexpr std::string_view kRemediated = "remediated";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kUnsupported = "unsupported";

constexpr std::size_t kMaxSubkeyBytes = 220;
constexpr std::size_t kMaxValueNameBytes = 128;
constexpr std::size_t kMaxRegSzBytes = 256;
constexpr std::size_t kMaxAdminMembers = 50;
constexpr std::size_t kMaxAdminNameBytes = 80;

struct Outcome {
  std::string_view status;
  std::string detail;
};

Outcome outcome(std::string_view status, std::string_view detail) { return {status, std::string(detail)}; }

// A key of the item as a trimmed string; a missing key or another type reads as empty.
std::string string_key(const json::Value& item, std::string_view key) {
  return std::string(trim(json::string_member(item, key)));
}

const json::Value* key_value(const json::Value& item, std::string_view key) {
  return json::find_member(item, key);
}

bool only_chars(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(
      text, [extra](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// --- kinds that are only validated here ---------------------------------------

bool is_valid_value_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxValueNameBytes && !name.starts_with('-') &&
         !name.starts_with('/') && only_chars(name, " ._-");
}

Outcome check_registry_value(const json::Value& item) {
  const std::string type = ascii_uppercase(string_key(item, "value_type"));
  if (!is_registry_hive(string_key(item, "hive")) || !is_valid_registry_subkey(string_key(item, "subkey")) ||
      !is_valid_value_name(string_key(item, "value_name")) || (type != "REG_SZ" && type != "REG_DWORD")) {
    return outcome(kFailed, "Geçersiz kayıt defteri kuralı parametreleri.");
  }
  const json::Value* desired = key_value(item, "desired_value");
  std::string value;
  if (desired != nullptr && desired->is_string()) {
    value = desired->get<std::string>();
  } else if (desired != nullptr && desired->is_number()) {
    value = json::dump_compact(*desired);
  } else {
    return outcome(kFailed, "desired_value eksik veya geçersiz türde.");
  }
  const std::string_view trimmed = trim(value);
  if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return outcome(kFailed, "desired_value kontrol karakteri içeremez.");
  }
  if (type == "REG_DWORD" && !parse_unsigned_decimal<std::uint32_t>(trimmed)) {
    return outcome(kFailed, "REG_DWORD değeri 0..4294967295 tamsayı olmalıdır.");
  }
  if (type == "REG_SZ" && trimmed.size() > kMaxRegSzBytes) {
    return outcome(kFailed, "REG_SZ değeri en fazla 256 bayt olabilir.");
  }
  return outcome(kUnsupported, "Kayıt defteri kuralı yalnızca Windows cihazlarda desteklenir.");
}

Outcome check_service_state(const json::Value& item) {
  const std::string state = ascii_lowercase(string_key(item, "desired_state"));
  const std::string startup = ascii_lowercase(string_key(item, "desired_startup"));
  constexpr std::array<std::string_view, 4> kStartups{"", "automatic", "manual", "disabled"};
  if (!is_valid_service_name(string_key(item, "service_name")) ||
      (state != "running" && state != "stopped") ||
      std::ranges::find(kStartups, startup) == kStartups.end()) {
    return outcome(kFailed, "Geçersiz servis kuralı veya korumalı Tarvexo servisi.");
  }
  return outcome(kUnsupported, "Servis durumu denetimi bu işletim sisteminde desteklenmiyor.");
}

bool is_valid_admin_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxAdminNameBytes && !name.starts_with('-') &&
         only_chars(name, " -.@\\_");
}

Outcome check_local_admins(const json::Value& item) {
  const json::Value* members = key_value(item, "allowed_members");
  if (members == nullptr || !members->is_array())
    return outcome(kFailed, "allowed_members listesi zorunludur.");
  if (members->empty() || members->size() > kMaxAdminMembers) {
    return outcome(kFailed, "allowed_members 1..50 adet geçerli hesap içermelidir.");
  }
  for (const json::Value& member : *members) {
    if (!member.is_string()) return outcome(kFailed, "İzinli yönetici listesi geçersiz öğe içeriyor.");
    const std::string_view name = trim(member.get_ref<const std::string&>());
    if (!is_valid_admin_name(name)) return {kFailed, "Geçersiz yönetici hesap adı: " + std::string(name)};
  }
  // Nothing here compares group members: the rule exists for other systems.
  return outcome(kUnsupported, "Yerel yönetici grubu denetimi bu platformda desteklenmiyor.");
}

// --- managed_file ---------------------------------------------------------------

struct ManagedFileRule {
  std::string path;
  bool present = true;
  std::optional<std::string> content;
  std::optional<std::string> sha256;
};

Result<ManagedFileRule> read_managed_file_rule(const json::Value& item) {
  ManagedFileRule rule;
  auto path = validate_managed_file_path(string_key(item, "path"));
  if (!path) return fail(std::move(path.error()));
  rule.path = std::move(*path);
  if (const json::Value* state = key_value(item, "desired_state"); state != nullptr && state->is_string()) {
    const std::string word = ascii_lowercase(trim(state->get_ref<const std::string&>()));
    if (word != "present" && word != "absent")
      return fail("desired_state yalnızca present veya absent olabilir.");
    rule.present = word == "present";
  }
  if (const json::Value* content = key_value(item, "content"); content != nullptr && content->is_string()) {
    rule.content = content->get<std::string>();
    if (rule.content->size() > kMaxManagedContentBytes) {
      return fail("Yönetilen dosya içeriği en fazla 16 KB olabilir.");
    }
  }
  if (std::string hash = string_key(item, "sha256"); !hash.empty()) {
    if (!is_sha256_hex(hash)) return fail("sha256 64 karakterlik geçerli hex özet olmalıdır.");
    rule.sha256 = ascii_lowercase(hash);
  }
  return rule;
}

enum class FileKind { missing, regular, directory_or_link, special };

struct FileState {
  FileKind kind = FileKind::missing;
  std::uint64_t size = 0;
};

// The entry itself, never what a link points to.
Result<FileState> look_at(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return FileState{};
    return fail(errno_text(errno));
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return FileState{FileKind::directory_or_link};
  // A FIFO, socket or device could block the hash read forever or is not a file an
  // operator manages.
  if (!S_ISREG(info.st_mode)) return FileState{FileKind::special};
  return FileState{FileKind::regular, static_cast<std::uint64_t>(info.st_size)};
}

constexpr std::string_view kSpecialFile = "Yönetilen yol normal bir dosya değil (FIFO, soket veya aygıt).";

// Opened without following a link and without blocking, and checked again once open,
// so an entry swapped in after the look cannot hang the hash.
Result<std::string> read_managed_content(const std::string& path) {
  auto file = open_regular_file(path, FinalLink::refuse);
  if (!file) {
    if (file.error().kind == ErrorKind::not_regular_file) return fail(std::string(kSpecialFile));
    return fail(std::move(file.error()));
  }
  return read_open_file_capped(file->fd.get(), kMaxVerifiedFileBytes);
}

Outcome ensure_absent(const ManagedFileRule& rule, bool remediate) {
  auto state = look_at(rule.path);
  if (!state) return {kFailed, "Dosya durumu okunamadı: " + state.error().message};
  switch (state->kind) {
    case FileKind::missing:
      return outcome(kCompliant, "Dosya mevcut değil (uyumlu).");
    case FileKind::directory_or_link:
      return outcome(kFailed, "Güvenlik gereği dizin veya sembolik bağlantı silinemez.");
    case FileKind::special:
      return outcome(kFailed, kSpecialFile);
    case FileKind::regular:
      break;
  }
  if (!remediate) return outcome(kDrifted, "Kaldırılması gereken dosya mevcut.");
  if (path_has_symlink_component(fs::path(rule.path))) {
    return outcome(kFailed, "Yol üzerinde sembolik bağlantı reddedildi.");
  }
  if (::unlink(rule.path.c_str()) != 0) return {kFailed, "Dosya kaldırılamadı: " + errno_text(errno)};
  return outcome(kRemediated, "İstenmeyen dosya kaldırıldı.");
}

Outcome repair_present(const ManagedFileRule& rule, bool remediate) {
  if (!remediate) return outcome(kDrifted, "Dosya eksik veya beklenen içerik/özet eşleşmiyor.");
  if (!rule.content) return outcome(kDrifted, "İçerik tanımlı olmadığı için otomatik onarım yapılamadı.");
  if (auto written = write_managed_file(rule.path, *rule.content); !written) {
    return {kFailed, std::move(written.error().message)};
  }
  return outcome(kRemediated, "Dosya beklenen içerikle oluşturuldu/güncellendi.");
}

Outcome ensure_present(const ManagedFileRule& rule, bool remediate) {
  std::optional<std::string> expected = rule.sha256;
  if (rule.content) {
    std::string content_hash = sha256_hex(*rule.content);
    if (expected && *expected != content_hash) {
      return outcome(kFailed, "Tanımlı içerik ile beklenen SHA-256 uyuşmuyor.");
    }
    expected = std::move(content_hash);
  }
  auto state = look_at(rule.path);
  if (!state) return {kFailed, "Dosya durumu okunamadı: " + state.error().message};
  switch (state->kind) {
    case FileKind::missing:
      return repair_present(rule, remediate);
    case FileKind::directory_or_link:
      return outcome(kFailed, "Hedef yol bir dizin veya sembolik bağlantı.");
    case FileKind::special:
      return outcome(kFailed, kSpecialFile);
    case FileKind::regular:
      break;
  }
  if (state->size > kMaxVerifiedFileBytes)
    return outcome(kFailed, "Mevcut dosya doğrulama sınırından büyük (>2 MB).");
  if (!expected) return outcome(kCompliant, "Dosya mevcut (uyumlu).");
  auto bytes = read_managed_content(rule.path);
  if (!bytes) return {kFailed, "Dosya okunamadı: " + bytes.error().message};
  if (sha256_hex(*bytes) == *expected) return outcome(kCompliant, "Dosya mevcut ve SHA-256 doğrulandı.");
  return repair_present(rule, remediate);
}

Outcome check_managed_file(const json::Value& item, bool remediate) {
  auto rule = read_managed_file_rule(item);
  if (!rule) return {kFailed, std::move(rule.error().message)};
  return rule->present ? ensure_present(*rule, remediate) : ensure_absent(*rule, remediate);
}

// --- the run ----------------------------------------------------------------------

using KindCheck = Outcome (*)(const json::Value& item, bool remediate);

struct KindRow {
  std::string_view kind;
  KindCheck check;
};

constexpr std::array<KindRow, 4> kKinds{{
    {"registry_value", [](const json::Value& item, bool) { return check_registry_value(item); }},
    {"service_state", [](const json::Value& item, bool) { return check_service_state(item); }},
    {"local_admins", [](const json::Value& item, bool) { return check_local_admins(item); }},
    {"managed_file", &check_managed_file},
}};

std::optional<bool> remediate_mode(std::string_view mode) {
  const std::string word = ascii_lowercase(trim(mode));
  if (word == "audit") return false;
  if (word == "remediate") return true;
  return std::nullopt;
}

BaselineItemResult evaluate_item(const json::Value& item, std::size_t position, bool payload_remediates) {
  std::string id = string_key(item, "id");
  if (id.empty()) id = "item-" + std::to_string(position);
  std::string kind = ascii_lowercase(string_key(item, "kind"));
  const bool remediate = remediate_mode(string_key(item, "mode")).value_or(payload_remediates);
  auto row = std::ranges::find(kKinds, std::string_view(kind), &KindRow::kind);
  Outcome result =
      row == kKinds.end() ? outcome(kFailed, "Desteklenmeyen kural türü.") : row->check(item, remediate);
  if (kind.empty()) kind = "unknown";
  return BaselineItemResult{clean_report_text(id, kMaxItemIdChars), std::move(kind),
                            std::string(result.status),
                            clean_report_text(result.detail, kMaxItemDetailChars)};
}

BaselineReport count_statuses(std::uint64_t baseline_id, std::vector<BaselineItemResult> items) {
  BaselineReport report;
  report.baseline_id = baseline_id;
  report.total = items.size();
  auto count = [&items](std::string_view status) {
    return static_cast<std::uint64_t>(std::ranges::count(items, status, &BaselineItemResult::status));
  };
  report.passed = count(kCompliant);
  report.drifted = count(kDrifted);
  report.remediated = count(kRemediated);
  report.failed = count(kFailed);
  report.unsupported = count(kUnsupported);
  report.compliant = report.drifted == 0 && report.failed == 0;
  report.items = std::move(items);
  return report;
}

// Shortens the report until its text fits: details cut, then emptied, then items
// dropped from the end. The counts keep describing every item.
std::string fitted_report_json(BaselineReport report) {
  std::string text = baseline_report_json(report);
  if (text.size() <= kMaxBaselineReportBytes) return text;
  for (auto& item : report.items) item.detail = clean_report_text(item.detail, kShortItemDetailChars);
  text = baseline_report_json(report);
  if (text.size() <= kMaxBaselineReportBytes) return text;
  for (auto& item : report.items) item.detail.clear();
  text = baseline_report_json(report);
  while (text.size() > kMaxBaselineReportBytes && !report.items.empty()) {
    report.items.pop_back();
    text = baseline_report_json(report);
  }
  return text;
}

}  // namespace

std::string clean_report_text(std::string_view text, std::size_t max_chars) {
  std::string blanked;
  blanked.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_scalar(text.substr(at), length);
    if (is_control_scalar(c)) {
      blanked.push_back(' ');
    } else {
      blanked.append(text.substr(at, length));
    }
    at += length;
  }
  const std::string_view trimmed = trim(blanked);
  if (count_scalars(trimmed) <= max_chars) return std::string(trimmed);
  if (max_chars == 0) return {};
  return std::string(truncate_scalars(trimmed, max_chars - 1)) + "…";
}

bool is_registry_hive(std::string_view hive) {
  return equals_ignore_ascii_case(hive, "HKLM") || equals_ignore_ascii_case(hive, "HKCU");
}

bool is_valid_registry_subkey(std::string_view subkey) {
  return !subkey.empty() && subkey.size() <= kMaxSubkeyBytes && !subkey.starts_with('\\') &&
         !subkey.ends_with('\\') && subkey.find("..") == std::string_view::npos &&
         only_chars(subkey, " ()-./\\_{}");
}

bool is_valid_service_name(std::string_view name) {
  return is_manageable_account_name(name) && !ascii_lowercase(trim(name)).starts_with("tarvexo");
}

std::string baseline_report_json(const BaselineReport& report) { return json::write_compact(report); }

Result<void> write_managed_file(std::string_view path, std::string_view content) {
  constexpr std::string_view kLinked = "Hedef yol üzerinde sembolik bağlantı / reparse point tespit edildi.";
  const fs::path target{std::string(path)};
  // Links first: nothing is created along a path that leads elsewhere.
  if (path_has_symlink_component(target)) return fail(std::string(kLinked));
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("Geçersiz dosya adı.");
  const std::string prefix = "." + name + ".tarvexo-" + std::to_string(::getpid()) + ".";
  AtomicWriteOptions options{.temp_prefix = prefix, .temp_suffix = ".tmp", .mode = 0666, .apply_umask = true};
  auto written = write_file_atomic_staged(target, content, options);
  if (written) return {};
  const std::string& message = written.error().message;
  switch (written.error().stage) {
    case AtomicWriteStage::directories:
      return fail("Üst dizin oluşturulamadı: " + message);
    case AtomicWriteStage::link:
      return fail(std::string(kLinked));
    case AtomicWriteStage::temporary_file:
      return fail("Geçici dosya yazılamadı: " + message);
    case AtomicWriteStage::rename:
      return fail("Dosya taşınamadı: " + message);
  }
  return fail("Geçici dosya yazılamadı: " + message);
}

ActionResult evaluate_baseline(const std::optional<json::Value>& payload) {
  if (!payload) return {false, std::string(kPayloadMissing)};
  auto read = json::read<BaselinePayload>(*payload);
  if (!read) return {false, std::string(kPayloadInvalid) + read.error().message};
  const std::optional<bool> remediate = remediate_mode(read->mode);
  if (!remediate) return {false, std::string(kBadMode)};
  if (read->items.empty() || read->items.size() > kMaxBaselineItems)
    return {false, bad_item_count_message()};

  std::vector<BaselineItemResult> results;
  results.reserve(read->items.size());
  for (std::size_t i = 0; i < read->items.size(); ++i) {
    results.push_back(evaluate_item(read->items[i], i + 1, *remediate));
  }
  BaselineReport report = count_statuses(read->baseline_id, std::move(results));
  const bool ok = report.failed == 0;
  return {ok, fitted_report_json(std::move(report))};
}

}  // namespace tarvexo::inventory
