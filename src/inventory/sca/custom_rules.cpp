#include "inventory/sca/custom_rules.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "detection/fim/registry_key_path.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::inventory::sca {

namespace {

constexpr std::string_view kSysctlRoot = "/proc/sys/";
constexpr std::uint32_t kDefaultModeMask = 0644;
constexpr std::string_view kDefaultBenchmark = "Özel SCA";
constexpr std::string_view kDefaultCategory = "Özel Politika";
constexpr std::string_view kDefaultSeverity = "medium";
constexpr std::array<std::string_view, 4> kSeverities = {"low", "medium", "high", "critical"};

constexpr std::string_view kSysctlUnreadable = "Sysctl parametresi okunamadı";
constexpr std::string_view kFileUnreadable = "Dosya okunamadı";
constexpr std::string_view kFileMissing = "Dosya mevcut değil";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string cat(std::initializer_list<std::string_view> parts) { return join_text(parts, ""); }

// Four octal digits at least, zero-padded: 0644.
std::string octal_mode(std::uint32_t value) {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 8).ptr;
  const std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + std::string(text);
}

ScaOutcome outcome(bool pass, std::string detail) {
  return {.status = pass ? "pass" : "fail", .detail = std::move(detail)};
}

ScaOutcome warn(std::string detail) { return {.status = "warn", .detail = std::move(detail)}; }

// Regular files only, opened without blocking, so that a FIFO or a device put where
// a rule looks cannot stall the pass. At most `max_bytes` bytes; `complete` tells
// whether the end of the file was reached.
struct FilePrefix {
  std::string bytes;
  bool complete = false;
};

Result<FilePrefix> read_regular_file_prefix(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  // Looked at before it is opened too: opening some devices already acts on them.
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return fail(errno_text(errno));
  if (!S_ISREG(seen.st_mode)) return fail(ErrorKind::not_regular_file, std::string(kNotRegularFile));
  auto opened = open_regular_file(path);
  if (!opened) return fail(std::move(opened.error()));
  const UniqueFd& file = opened->fd;
  const struct stat& info = opened->info;
  FilePrefix prefix;
  // Entries under /proc report size 0, so the size only sizes the first read.
  prefix.bytes.resize(std::clamp<std::size_t>(static_cast<std::size_t>(info.st_size), 4096, max_bytes));
  std::size_t used = 0;
  while (true) {
    if (used == prefix.bytes.size()) {
      if (used >= max_bytes) break;
      prefix.bytes.resize(std::min(max_bytes, used * 2));
    }
    const ssize_t got = ::read(file.get(), prefix.bytes.data() + used, prefix.bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (got == 0) {
      prefix.complete = true;
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  if (!prefix.complete) {
    char probe = 0;
    prefix.complete = ::read(file.get(), &probe, 1) == 0;
  }
  prefix.bytes.resize(used);
  return prefix;
}

// The whole value of a kernel parameter, as strict UTF-8; none when unreadable.
std::optional<std::string> read_sysctl_value(std::string_view name) {
  auto prefix = read_regular_file_prefix(sysctl_proc_path(name), kMaxRuleFileBytes);
  if (!prefix || !prefix->complete || !is_valid_utf8(prefix->bytes)) return std::nullopt;
  return std::string(trim(prefix->bytes));
}

bool is_safe_rule_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxRulePathBytes && !path.contains('\0') &&
         !path.contains("..");
}

bool is_safe_process_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxProcessNameBytes && !name.contains('/') &&
         !name.contains('\\') && !name.contains("..") && !name.contains('\0');
}

// Every leading "0o" removed, an optional "+", then octal digits; anything else
// (empty, another digit, overflow) is the default mask.
std::uint32_t parse_mode_mask(std::string_view text) {
  while (text.starts_with("0o")) text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t mask = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return kDefaultModeMask;
  }
  return mask;
}

ScaOutcome check_registry(std::string_view target) {
  if (!detection::fim::normalize_registry_key_path(target)) {
    return warn("Güvensiz registry yolu reddedildi");
  }
  return warn("Windows Registry kontrolü yalnızca Windows üzerinde çalışır");
}

ScaOutcome check_sysctl(std::string_view type, std::string_view target, std::string_view expected) {
  if (!is_safe_sysctl_name(target)) return warn("Güvensiz sysctl hedefi reddedildi");
  if (type == "sysctl_eq") {
    const auto value = read_sysctl_value(target);
    if (!value) return warn(std::string(kSysctlUnreadable));
    return outcome(*value == expected, cat({*value, " == ", expected}));
  }
  auto regex = compile_rule_regex(expected);
  if (!regex) return warn(std::move(regex.error()));
  const auto value = read_sysctl_value(target);
  if (!value) return warn(std::string(kSysctlUnreadable));
  const bool matched = RE2::PartialMatch(*value, **regex);
  return outcome(matched, cat({"sysctl regex matched=", bool_text(matched), " (val=", *value, ")"}));
}

ScaOutcome check_process(std::string_view target) {
  if (!is_safe_process_name(target)) return warn("Güvensiz süreç adı reddedildi");
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processes(info);
  const bool running = process_table_has(info.processes, target);
  return outcome(running, cat({"process(", target, ") running=", bool_text(running)}));
}

// The types that read a file's text: what an unreadable file answers and how a
// found expression or text turns into a status.
ScaOutcome check_file_text(std::string_view type, std::string_view target, std::string_view expected) {
  const bool negative = type == "file_not_contains" || type == "file_not_regex";
  const bool regex_type = type == "file_regex" || type == "file_not_regex";
  std::unique_ptr<const RE2> regex;
  if (regex_type) {
    auto compiled = compile_rule_regex(expected);
    if (!compiled) return warn(std::move(compiled.error()));
    regex = std::move(*compiled);
  }
  const auto text = read_rule_file_text(std::string(target));
  if (!text) {
    return negative ? outcome(true, std::string(kFileMissing)) : outcome(false, std::string(kFileUnreadable));
  }
  if (regex_type) {
    const bool found = RE2::PartialMatch(*text, *regex);
    return negative ? outcome(!found, cat({"not_regex matched=", bool_text(!found)}))
                    : outcome(found, cat({"regex matched=", bool_text(found)}));
  }
  const bool found = !expected.empty() && text->contains(expected);
  return negative ? outcome(!found, cat({"not_contains(", expected, "): ", bool_text(!found)}))
                  : outcome(found, cat({"contains(", expected, "): ", bool_text(found)}));
}

ScaOutcome check_path(std::string_view type, std::string_view target, std::string_view expected) {
  if (!is_safe_rule_path(target)) return warn("Güvensiz dosya yolu reddedildi");
  const std::string path(target);
  struct stat info {};
  const bool has_metadata = ::stat(path.c_str(), &info) == 0;
  if (type == "file_exists") return outcome(has_metadata, cat({"exists=", bool_text(has_metadata)}));
  if (type == "file_absent") return outcome(!has_metadata, cat({"absent=", bool_text(!has_metadata)}));
  if (type == "dir_exists") {
    const bool is_dir = has_metadata && S_ISDIR(info.st_mode);
    return outcome(is_dir, cat({"is_dir=", bool_text(is_dir)}));
  }
  if (type == "file_contains" || type == "file_not_contains" || type == "file_regex" ||
      type == "file_not_regex") {
    return check_file_text(type, target, expected);
  }
  if (type == "file_mode_max") {
    const std::uint32_t mask = parse_mode_mask(expected);
    if (!has_metadata) return warn("Dosya bulunamadı");
    const std::uint32_t mode = static_cast<std::uint32_t>(info.st_mode) & 0777u;
    return outcome((mode & ~mask) == 0, cat({"mod ", octal_mode(mode), " <= ", octal_mode(mask)}));
  }
  return warn(cat({"Bilinmeyen kontrol türü: ", type}));
}

std::string_view combine_statuses(std::string_view condition, const std::vector<ScaOutcome>& subs) {
  const auto any = [&](std::string_view status) {
    return std::ranges::any_of(subs, [&](const ScaOutcome& sub) { return sub.status == status; });
  };
  const auto all = [&](std::string_view status) {
    return std::ranges::all_of(subs, [&](const ScaOutcome& sub) { return sub.status == status; });
  };
  if (condition == "any") return any("pass") ? "pass" : any("warn") ? "warn" : "fail";
  if (condition == "none") return any("pass") ? "fail" : all("fail") ? "pass" : "warn";
  return all("pass") ? "pass" : any("fail") ? "fail" : "warn";
}

ScaOutcome evaluate_sub_checks(const CustomScaRule& rule) {
  std::vector<ScaOutcome> subs;
  const std::size_t count = std::min(rule.sub_checks.size(), kMaxSubChecks);
  for (const CustomScaSubCheck& sub : std::span(rule.sub_checks).first(count)) {
    subs.push_back(run_custom_sca_rule(sub.check_type, sub.target, sub.expected, sub.negate));
  }
  std::string condition = ascii_lowercase(trim(rule.condition));
  if (condition.empty()) condition = "all";
  std::vector<std::string> parts;
  parts.reserve(subs.size());
  for (const ScaOutcome& sub : subs) parts.push_back(cat({sub.status, ": ", sub.detail}));
  ScaOutcome combined{.status = std::string(combine_statuses(condition, subs)),
                      .detail = cat({"condition(", condition, "): ", join_text(parts, "; ")})};
  return apply_sca_negate(std::move(combined), rule.negate);
}

}  // namespace

ScaCheckResult evaluate_custom_rule(const CustomScaRule& rule) {
  std::string id(trim(rule.id));
  std::string severity = ascii_lowercase(trim(rule.severity));
  if (std::ranges::find(kSeverities, severity) == kSeverities.end()) severity = kDefaultSeverity;
  ScaOutcome result = rule.sub_checks.empty()
                          ? run_custom_sca_rule(rule.check_type, trim(rule.target), rule.expected,
                                                rule.negate)
                          : evaluate_sub_checks(rule);
  const std::string_view benchmark = trim(rule.benchmark);
  const std::string_view category = trim(rule.category);
  std::vector<std::string> compliance =
      rule.compliance.empty() ? map_check_to_frameworks(id) : rule.compliance;
  return ScaCheckResult{.id = std::move(id),
                        .benchmark = std::string(benchmark.empty() ? kDefaultBenchmark : benchmark),
                        .category = std::string(category.empty() ? kDefaultCategory : category),
                        .title = std::string(trim(rule.title)),
                        .status = std::move(result.status),
                        .severity = std::move(severity),
                        .detail = std::move(result.detail),
                        .remediation = std::string(trim(rule.remediation)),
                        .compliance = std::move(compliance)};
}

ScaOutcome run_custom_sca_rule(std::string_view check_type, std::string_view target,
                               std::string_view expected, bool negate) {
  const std::string type = ascii_lowercase(trim(check_type));
  const std::string_view t = trim(target);
  const std::string_view e = trim(expected);
  // Never negated: an empty target proves nothing either way.
  if (t.empty()) return warn("Hedef boş");
  ScaOutcome result;
  if (type == "reg_sz_eq" || type == "reg_dword_eq" || type == "reg_exists") {
    result = check_registry(t);
  } else if (type == "sysctl_eq" || type == "sysctl_regex") {
    result = check_sysctl(type, t, e);
  } else if (type == "process_running") {
    result = check_process(t);
  } else {
    result = check_path(type, t, e);
  }
  return apply_sca_negate(std::move(result), negate);
}

ScaOutcome apply_sca_negate(ScaOutcome outcome, bool negate) {
  if (!negate || (outcome.status != "pass" && outcome.status != "fail")) return outcome;
  outcome.status = outcome.status == "pass" ? "fail" : "pass";
  outcome.detail += " (negated)";
  return outcome;
}

bool is_safe_sysctl_name(std::string_view name) {
  const std::string_view s = trim(name);
  if (s.size() >= kSysctlRoot.size() && s.starts_with(kSysctlRoot)) {
    return s.size() <= kMaxRulePathBytes && !s.contains('\0') && !s.contains("..");
  }
  return !s.empty() && s.size() <= kMaxSysctlNameBytes && !s.contains("..") &&
         std::ranges::all_of(s, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string sysctl_proc_path(std::string_view name) {
  std::string_view s = trim(name);
  if (s.starts_with(kSysctlRoot)) return std::string(s);
  while (s.starts_with('/')) s.remove_prefix(1);
  std::string path(kSysctlRoot);
  path += s;
  std::ranges::replace(path.begin() + static_cast<std::ptrdiff_t>(kSysctlRoot.size()), path.end(), '.', '/');
  return path;
}

Result<std::string> read_rule_file_text(const std::filesystem::path& path) {
  auto prefix = read_regular_file_prefix(path, kMaxRuleFileBytes);
  if (!prefix) return fail(std::move(prefix.error()));
  return decode_utf8_lossy(prefix->bytes);
}

std::expected<std::unique_ptr<const RE2>, std::string> compile_rule_regex(std::string_view pattern) {
  const std::string_view p = trim(pattern);
  if (p.empty()) return std::unexpected("Boş regex deseni");
  RE2::Options options;
  // The engine has one budget for the program and its automaton caches together; the
  // program gets only a share of it, so no program over the program limit compiles and
  // the whole expression stays within the two limits' sum.
  options.set_max_mem(kRuleRegexProgramBytes + kRuleRegexCacheBytes);
  options.set_log_errors(false);
  auto regex = std::make_unique<const RE2>(re2::StringPiece(p.data(), p.size()), options);
  if (!regex->ok()) return std::unexpected("Geçersiz regex deseni");
  return regex;
}

bool process_table_has(const std::vector<platform::ProcessInfo>& processes, std::string_view name) {
  const std::string wanted = ascii_lowercase(name);
  return std::ranges::any_of(processes, [&](const platform::ProcessInfo& process) {
    std::string_view have = process.name;
    const std::string lowered = ascii_lowercase(have);
    if (lowered == wanted) return true;
    return lowered.ends_with(".exe") && std::string_view(lowered).substr(0, lowered.size() - 4) == wanted;
  });
}

}  // namespace tarvexo::inventory::sca
