#include "detection/fim/fim_changes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <optional>

#include "detection/fim/fim_snapshot.hpp"
#include "detection/fim/redacting_diff.hpp"
#include "foundation/text.hpp"

namespace tarvexo::detection::fim {
namespace {

constexpr std::array<std::string_view, 4> kPersistenceKinds = {"cron", "startup", "launchd",
                                                               "registry"};
constexpr std::array<std::string_view, 2> kCreationReportedKinds = {"file", "registry_custom"};

constexpr std::string_view kTitleContentChanged = "Kritik sistem dosyası değişti";
constexpr std::string_view kTitlePersistenceChanged = "Başlangıç / kalıcılık kaydı değişti";

bool is_persistence_kind(std::string_view kind) {
  return std::ranges::find(kPersistenceKinds, kind) != kPersistenceKinds.end();
}

std::string_view rule_for_change(std::string_view kind) {
  return is_persistence_kind(kind) ? kRulePersistenceAdded : kRuleFimModified;
}

detection::SecurityEvent fim_event(std::string_view rule_code, std::string_view summary,
                              const std::optional<std::string>& owner) {
  detection::SecurityEvent event;
  event.rule_code = std::string(rule_code);
  event.summary = std::string(truncate_scalars(trim(summary), kMaxFimSummaryChars));
  event.channel = std::string(kFimEventChannel);
  event.username = owner;
  event.count = 1;
  return event;
}

template <typename T>
bool both_present_and_differ(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b && *a != *b;
}

bool beyond_hashed_prefix(const std::optional<std::uint64_t>& size) {
  return size && *size > kFimHashPrefixBytes;
}

// Zero-padded to at least four octal digits, as in "0644" and "4755".
std::string octal_mode(std::uint32_t mode) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (mode & 7u)));
    mode >>= 3;
  } while (mode != 0);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

std::string_view digest_head(const std::string& sha256) { return truncate_scalars(sha256, 8); }

detection::SecurityEvent content_event(const FimEntry& old_entry, const FimEntry& new_entry) {
  const std::string_view title =
      is_persistence_kind(new_entry.kind) ? kTitlePersistenceChanged : kTitleContentChanged;
  detection::SecurityEvent event =
      fim_event(rule_for_change(new_entry.kind),
                std::string(title) + ": " + new_entry.path + " (" +
                    std::string(digest_head(old_entry.sha256)) + "… → " +
                    std::string(digest_head(new_entry.sha256)) + "…)",
                new_entry.owner);
  if (old_entry.preview && new_entry.preview) {
    event.command_line = diff_file_contents(*old_entry.preview, *new_entry.preview);
  }
  return event;
}

detection::SecurityEvent size_event(const FimEntry& old_entry, const FimEntry& new_entry) {
  return fim_event(rule_for_change(new_entry.kind),
                   "Büyük dosya boyutu veya zaman damgası değişti: " + new_entry.path + " (" +
                       std::to_string(old_entry.size.value_or(0)) + " B → " +
                       std::to_string(new_entry.size.value_or(0)) + " B)",
                   new_entry.owner);
}

detection::SecurityEvent permission_event(const FimEntry& old_entry, const FimEntry& new_entry) {
  return fim_event(
      rule_for_change(new_entry.kind),
      "Dosya izinleri/sahipliği değişti: " + new_entry.path + " (mod " +
          octal_mode(old_entry.mode.value_or(0)) + " → " + octal_mode(new_entry.mode.value_or(0)) +
          ", sahip " + old_entry.owner.value_or("?") + " → " + new_entry.owner.value_or("?") + ")",
      new_entry.owner);
}

std::optional<detection::SecurityEvent> change_event(const FimEntry& old_entry, const FimEntry& new_entry) {
  if (old_entry.sha256 != new_entry.sha256) return content_event(old_entry, new_entry);
  if (both_present_and_differ(old_entry.size, new_entry.size)) {
    return size_event(old_entry, new_entry);
  }
  // Bytes behind the hashed prefix can change unseen; the time stamp stands in.
  const bool large = beyond_hashed_prefix(old_entry.size) || beyond_hashed_prefix(new_entry.size);
  if (large && both_present_and_differ(old_entry.mtime, new_entry.mtime)) {
    return size_event(old_entry, new_entry);
  }
  if (both_present_and_differ(old_entry.mode, new_entry.mode) ||
      both_present_and_differ(old_entry.owner, new_entry.owner) ||
      both_present_and_differ(old_entry.gid, new_entry.gid) ||
      both_present_and_differ(old_entry.inode, new_entry.inode)) {
    return permission_event(old_entry, new_entry);
  }
  return std::nullopt;
}

std::optional<detection::SecurityEvent> new_entry_event(const FimEntry& entry, bool suppress_created) {
  if (is_persistence_kind(entry.kind)) {
    return fim_event(kRulePersistenceAdded,
                     "Yeni başlangıç kalıcılık öğesi tespit edildi: " + entry.path,
                     entry.owner);
  }
  const bool reported =
      std::ranges::find(kCreationReportedKinds, entry.kind) != kCreationReportedKinds.end();
  if (reported && !suppress_created) {
    return fim_event(kRuleFimCreated, "Yeni izlenen öğe oluşturuldu: " + entry.path,
                     entry.owner);
  }
  return std::nullopt;
}

detection::SecurityEvent removal_event(const FimEntry& entry) {
  return fim_event(rule_for_change(entry.kind),
                   "İzlenen öğe kaldırıldı: " + entry.path, entry.owner);
}

FimBaseline baseline_of(const FimSnapshot& snapshot) {
  FimBaseline baseline;
  for (const FimEntry& entry : snapshot) baseline.emplace(entry.path, clone_fim_entry(entry));
  return baseline;
}

}  // namespace

std::vector<detection::SecurityEvent> evaluate_fim_changes(FimBaseline& baseline,
                                                      const FimSnapshot& snapshot,
                                                      bool suppress_created) {
  if (baseline.empty()) {
    baseline = baseline_of(snapshot);
    return {};
  }
  FimBaseline current = baseline_of(snapshot);
  std::vector<detection::SecurityEvent> events;
  for (const auto& [path, entry] : current) {
    const auto old = baseline.find(path);
    auto event = old == baseline.end() ? new_entry_event(entry, suppress_created)
                                       : change_event(old->second, entry);
    if (event) events.push_back(std::move(*event));
  }
  for (const auto& [path, entry] : baseline) {
    if (!current.contains(path)) events.push_back(removal_event(entry));
  }
  baseline = std::move(current);
  return events;
}

}  // namespace tarvexo::detection::fim
