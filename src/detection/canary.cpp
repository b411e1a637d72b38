#include "detection/canary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include "foundation/crypto.hpp"
#include "host/files.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::detection {
namespace fs = std::filesystem;
namespace {

// Canary directories may belong to users (a home's guard directory, or a
// /var/tmp directory made before the agent): everything inside them is reached through
// a directory descriptor opened without following links once the path was checked,
// and only what fstat shows to be a regular file is read or written.

constexpr std::string_view kBudgetText =
    "Tarvexo Canary Document - Budget Ledger Q1-Q4 - Do Not Modify or Delete.\n"
    "Department,Allocated,Spent,Status\n"
    "Infrastructure,12000,8400,Approved\n"
    "Operations,15000,9100,Approved\n"
    "Security,18500,11200,Active\n";
constexpr std::string_view kKeysText =
    "Tarvexo Canary Integrity Anchor - Internal Audit Reference File.\n"
    "This decoy file is continuously monitored by Tarvexo Ransomware Guard.\n"
    "Modifying, renaming, or encrypting this file triggers immediate SOC isolation.\n";
constexpr std::string_view kPdfText =
    "%PDF-1.4\n"
    "% Tarvexo Ransomware Canary Decoy Document\n"
    "1 0 obj << /Type /Catalog >> endobj\n"
    "%%EOF Tarvexo Guard Integrity Verification Block\n";

constexpr std::string_view kBudgetName = "00_tarvexo_canary_budget.xlsx";
constexpr std::string_view kKeysName = "01_tarvexo_canary_keys.docx";
constexpr std::string_view kPdfName = "zz_tarvexo_canary_backup.pdf";

// A ZIP local-file-header signature with version 20, then an empty end record: enough
// for the office decoys to look like documents to a scanner.
std::string zip_wrapped(std::string_view text) {
  constexpr std::array<char, 10> head = {'P', 'K', 3, 4, 0x14, 0, 0, 0, 0, 0};
  std::string bytes(head.begin(), head.end());
  bytes += text;
  bytes += std::string_view("PK\x05\x06", 4);
  bytes.append(18, '\0');
  return bytes;
}

struct DecoyRow {
  std::string_view name;
  std::string_view contents;
};

const std::array<DecoyRow, 3>& decoy_table() {
  static const std::string budget = zip_wrapped(kBudgetText);
  static const std::string keys = zip_wrapped(kKeysText);
  static const std::array<DecoyRow, 3> table = {
      DecoyRow{kBudgetName, budget}, DecoyRow{kKeysName, keys}, DecoyRow{kPdfName, kPdfText}};
  return table;
}

struct LegacyDecoy {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<LegacyDecoy, 2> kLegacyDecoys = {LegacyDecoy{kBudgetName, kBudgetText},
                                                      LegacyDecoy{kKeysName, kKeysText}};

constexpr std::array<std::string_view, 11> kRansomwareExtensions = {
    ".locked", ".enc",     ".ryk",      ".crypt", ".crypted", ".encrypted",
    ".lockbit", ".blackcat", ".akira", ".wncry", ".wannacry"};
constexpr std::array<std::string_view, 5> kRansomNoteFragments = {
    "readme_restore", "how_to_decrypt", "restore_files", "decrypt_instruction", "ransom"};

bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<fs::path> home_guard_dirs() {
  std::vector<fs::path> homes;
  std::error_code ec;
  for (fs::directory_iterator it(platform::system_path("/Users"), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_existing_directory(it->path())) homes.push_back(it->path());
  }
  std::ranges::sort(homes);
  std::vector<fs::path> guards;
  for (const auto& home : homes) {
    const std::string name = home.filename().string();
    if (name.starts_with('.') || equals_ignore_ascii_case(name, "shared")) continue;
    guards.push_back(home / kHomeGuardSubdir);
    if (guards.size() == kMaxHomeGuardDirs) break;
  }
  return guards;
}

bool accepted_policy_dir(std::string_view entry) {
  return !entry.empty() && entry.size() <= kMaxCanaryDirEntryBytes &&
         entry.find('\0') == std::string_view::npos && entry.find("..") == std::string_view::npos;
}

// --- Files reached through the directory descriptor ---

std::optional<UniqueFd> open_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  return fd;
}

enum class EntryKind { missing, regular, link, other };

EntryKind entry_kind(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::missing;
  if (S_ISREG(info.st_mode)) return EntryKind::regular;
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

// Opened without waiting, then kept only when it is a regular file: a FIFO or a
// device named like a decoy never holds the pass.
Result<UniqueFd> open_regular_at(int dir_fd, const std::string& name, int flags) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.is_open()) return fail(errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return fd;
}

Result<std::string> read_head(int fd) {
  std::string bytes;
  std::array<char, kCanaryReadChunkBytes> chunk{};
  while (bytes.size() < kCanaryReadLimitBytes) {
    const std::size_t want = std::min(chunk.size(), kCanaryReadLimitBytes - bytes.size());
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::string> read_decoy_at(int dir_fd, const std::string& name) {
  auto fd = open_regular_at(dir_fd, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return read_head(fd->get());
}

// Files other than decoys are looked at as the listing shows them, links followed.
Result<std::string> read_entry_at(int dir_fd, const std::string& name) {
  auto fd = open_regular_at(dir_fd, name, O_RDONLY);
  if (!fd) return fail(fd.error());
  return read_head(fd->get());
}

void create_decoy_at(int dir_fd, const std::string& name, std::string_view contents) {
  UniqueFd fd(::openat(dir_fd, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  // The canary reports no file-system error: the next check finds the decoy as it is.
  if (fd.is_open()) (void)write_all(fd.get(), contents);
}

// Truncated only after fstat showed a regular file, never on open.
void rewrite_decoy_at(int dir_fd, const std::string& name, std::string_view contents) {
  auto fd = open_regular_at(dir_fd, name, O_WRONLY | O_NOFOLLOW);
  if (!fd || ::ftruncate(fd->get(), 0) != 0) return;
  // Not reported, as in create_decoy_at.
  (void)write_all(fd->get(), contents);
}

void plant_decoys(int dir_fd) {
  for (const DecoyRow& decoy : decoy_table()) {
    const std::string name(decoy.name);
    switch (entry_kind(dir_fd, name)) {
      case EntryKind::missing:
        create_decoy_at(dir_fd, name, decoy.contents);
        break;
      case EntryKind::regular: {
        auto bytes = read_decoy_at(dir_fd, name);
        if (bytes && is_legacy_canary_decoy(name, sha256_hex_string(*bytes))) {
          rewrite_decoy_at(dir_fd, name, decoy.contents);
        }
        break;
      }
      case EntryKind::link:
      case EntryKind::other:
        break;
    }
  }
}

// The names of a directory's entries; a listing error gives none.
std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> names;
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    ::close(listing_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool is_regular_file_at(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir_fd, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
}

// --- The check pass ---

struct Alert {
  std::string key;
  std::string summary;
};

using DecoySet = std::map<std::string, CanaryDecoy, std::less<>>;

std::string two_decimals(double value) {
  std::array<char, 32> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                 std::chars_format::fixed, 2).ptr;
  return std::string(digits.data(), end);
}

std::string directory_label(const fs::path& dir) {
  const std::string text = decode_utf8_lossy(dir.string());
  return std::string(truncate_scalars(text, kMaxCanaryLabelScalars));
}

void check_decoys(int dir_fd, const std::string& label, const DecoySet& decoys,
                  std::vector<Alert>& alerts) {
  for (const auto& [name, decoy] : decoys) {
    const EntryKind kind = entry_kind(dir_fd, name);
    if (kind == EntryKind::link) continue;
    if (kind == EntryKind::missing) {
      alerts.push_back({"deleted:" + label + ":" + name,
                        "Canary yem dosyası silindi veya taşındı: " + name + " (" + label + ")"});
      create_decoy_at(dir_fd, name, decoy.contents);
      continue;
    }
    auto bytes = read_decoy_at(dir_fd, name);
    if (!bytes) continue;
    const std::string hex = sha256_hex_string(*bytes);
    if (hex == decoy.sha256) continue;
    if (is_legacy_canary_decoy(name, hex)) {
      rewrite_decoy_at(dir_fd, name, decoy.contents);
      continue;
    }
    alerts.push_back(
        {"tampered:" + label + ":" + name + ":" + hex,
         "Canary yem dosyası değiştirildi: " + name + " (entropi=" +
             two_decimals(shannon_entropy(*bytes)) + " bit/bayt, boyut=" +
             std::to_string(bytes->size()) + "B, dizin=" + label + ")"});
  }
}

bool ends_with_ransomware_extension(std::string_view lower) {
  return std::ranges::any_of(kRansomwareExtensions,
                             [&](std::string_view ext) { return lower.ends_with(ext); });
}

bool looks_like_ransom_note(std::string_view lower) {
  return std::ranges::any_of(kRansomNoteFragments, [&](std::string_view fragment) {
    return lower.find(fragment) != std::string_view::npos;
  });
}

void check_other_files(int dir_fd, const std::string& label, const DecoySet& decoys,
                       std::vector<Alert>& alerts) {
  for (const std::string& raw_name : list_names(dir_fd)) {
    if (!is_regular_file_at(dir_fd, raw_name)) continue;
    const std::string name = decode_utf8_lossy(raw_name);
    if (decoys.contains(name)) continue;
    const std::string lower = ascii_lowercase(name);
    if (ends_with_ransomware_extension(lower)) {
      alerts.push_back(
          {"ransom_ext:" + label + ":" + name,
           "Canary dizininde fidye yazılımı uzantılı dosya tespit edildi: " + name});
      continue;
    }
    if (looks_like_ransom_note(lower)) {
      alerts.push_back(
          {"ransom_note:" + label + ":" + name,
           "Canary dizininde fidye notu benzeri dosya tespit edildi: " + name});
      continue;
    }
    auto bytes = read_entry_at(dir_fd, raw_name);
    if (!bytes || bytes->size() < kMinEntropyBytes) continue;
    const double entropy = shannon_entropy(*bytes);
    if (entropy >= kHighEntropyBitsPerByte) {
      alerts.push_back(
          {"high_entropy:" + label + ":" + name,
           "Canary dizininde yüksek entropili (şifreli) dosya oluştu: " + name + " (entropi=" +
               two_decimals(entropy) + ")"});
    }
  }
}

detection::SecurityEvent canary_event(const std::string& label, const std::string& summary) {
  detection::SecurityEvent event;
  event.rule_code = std::string(kCanaryRuleCode);
  event.summary = detection::event_summary(summary);
  event.channel = std::string(kCanaryChannel);
  event.workstation = label;
  event.count = 1;
  return event;
}

void report_new_alerts(std::vector<Alert> alerts, const std::string& label,
                       std::set<std::string>& reported, std::vector<detection::SecurityEvent>& events) {
  for (Alert& alert : alerts) {
    if (reported.insert(std::move(alert.key)).second) {
      events.push_back(canary_event(label, alert.summary));
    }
  }
}

bool machine_asks_for_isolation() {
  return read_machine_setting(machine_setting::canary_auto_isolate) == "1";
}

}  // namespace

std::map<std::string, CanaryDecoy, std::less<>> build_canary_decoy_set() {
  DecoySet decoys;
  for (const DecoyRow& row : decoy_table()) {
    decoys.emplace(std::string(row.name),
                   CanaryDecoy{std::string(row.name), row.contents, sha256_hex_string(row.contents)});
  }
  return decoys;
}

bool is_legacy_canary_decoy(std::string_view name, std::string_view sha256_hex) {
  return std::ranges::any_of(kLegacyDecoys, [&](const LegacyDecoy& legacy) {
    return legacy.name == name && sha256_hex_string(legacy.text) == sha256_hex;
  });
}

CanaryGuard init_canary_guard() {
  CanaryGuard guard;
  guard.enabled = read_machine_setting(machine_setting::canary_disabled) != "1";
  guard.base_dirs.push_back(platform::system_path("/etc/tarvexo/canary"));
  if (is_existing_directory(platform::system_path("/var/tmp"))) {
    guard.base_dirs.push_back(platform::system_path("/var/tmp/.tarvexo_canary"));
  }
  std::ranges::move(home_guard_dirs(), std::back_inserter(guard.base_dirs));
  guard.dirs = guard.base_dirs;
  arm_canary_dirs(guard);
  return guard;
}

void setup_canary_dirs(CanaryGuard& guard, const std::vector<std::string>& canary_dirs,
                       bool auto_isolate) {
  guard.auto_isolate = auto_isolate;
  std::set<fs::path> dirs(guard.base_dirs.begin(), guard.base_dirs.end());
  const std::size_t looked_at = std::min(canary_dirs.size(), kMaxPolicyCanaryDirs);
  for (std::size_t i = 0; i < looked_at; ++i) {
    std::string_view entry = trim(canary_dirs[i]);
    if (accepted_policy_dir(entry)) dirs.insert(fs::path(std::string(entry)) / kPolicyCanarySubdir);
  }
  std::vector<fs::path> ordered(dirs.begin(), dirs.end());
  if (ordered == guard.dirs) return;
  guard.dirs = std::move(ordered);
  arm_canary_dirs(guard);
}

void arm_canary_dirs(CanaryGuard& guard) {
  if (!guard.enabled) return;
  bool armed_any = false;
  for (const fs::path& dir : guard.dirs) {
    if (!write_canary_decoys(dir)) continue;
    guard.armed_dirs.insert(dir);
    armed_any = true;
  }
  guard.active = armed_any;
}

bool write_canary_decoys(const fs::path& dir) {
  if (path_has_symlink_component(dir)) return false;
  if (!create_directories_without_links(dir)) return false;
  if (path_has_symlink_component(dir)) return false;
  auto dir_fd = open_directory(dir);
  if (!dir_fd) return false;
  plant_decoys(dir_fd->get());
  return entry_kind(dir_fd->get(), std::string(kBudgetName)) == EntryKind::regular;
}

void rewrite_canary_decoy(const fs::path& path, std::string_view contents) {
  if (path_has_symlink_component(path)) return;
  auto dir_fd = open_directory(path.parent_path());
  if (!dir_fd) return;
  rewrite_decoy_at(dir_fd->get(), path.filename().string(), contents);
}

Result<std::string> read_file_head(const fs::path& path) {
  auto fd = open_regular_at(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return fail(fd.error());
  return read_head(fd->get());
}

std::string sha256_hex_string(std::string_view bytes) { return sha256_hex(bytes); }

double shannon_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (unsigned char byte : bytes) ++counts[byte];
  const double n = static_cast<double>(bytes.size());
  double entropy = 0.0;
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

CanaryGuard clone_canary_guard_state(const CanaryGuard& guard) { return guard; }

CanaryCheckResult check_canary_decoys(CanaryGuard& guard) {
  if (!guard.enabled) return {};
  if (!guard.active) {
    arm_canary_dirs(guard);
    return {};
  }
  const DecoySet decoys = build_canary_decoy_set();
  CanaryCheckResult result;
  std::vector<fs::path> to_rearm;
  for (const fs::path& dir : guard.dirs) {
    if (path_has_symlink_component(dir)) continue;
    const std::string label = directory_label(dir);
    std::vector<Alert> alerts;
    if (!is_existing_directory(dir)) {
      if (!guard.armed_dirs.contains(dir)) continue;
      alerts.push_back({"deleted_dir:" + label,
                        "Canary koruma dizini silindi veya kaldırıldı: " + label});
      to_rearm.push_back(dir);
    } else if (auto dir_fd = open_directory(dir)) {
      check_decoys(dir_fd->get(), label, decoys, alerts);
      check_other_files(dir_fd->get(), label, decoys, alerts);
    }
    report_new_alerts(std::move(alerts), label, guard.reported_alerts, result.events);
  }
  for (const fs::path& dir : to_rearm) (void)write_canary_decoys(dir);
  result.isolate = !result.events.empty() && (guard.auto_isolate || machine_asks_for_isolation());
  return result;
}

}  // namespace tarvexo::detection
