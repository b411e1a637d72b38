#include "foundation/shared_checks.hpp"

#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

constexpr std::array<std::string_view, 3> kReservedAccounts = {"tarvexo-svc", "tarvexoremote",
                                                                "tarvexo-agent"};
constexpr std::size_t kMaxAccountNameBytes = 64;
constexpr std::string_view kRegexPrefix = "sregex:";

// Compiled expressions, kept so that repeated tests of the same pattern compile once.
// An expression that does not compile is kept as null. The cache is bounded; the
// least recently used entry is dropped first.
class RegexCache {
 public:
  std::shared_ptr<const RE2> get(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(pattern); it != entries_.end()) {
      order_.splice(order_.begin(), order_, it->second.position);
      return it->second.regex;
    }
    RE2::Options options;
    options.set_max_mem(kExclusionRegexMaxBytes);
    options.set_log_errors(false);
    auto regex = std::make_shared<const RE2>(pattern, options);
    std::shared_ptr<const RE2> kept = regex->ok() ? regex : nullptr;
    order_.push_front(pattern);
    entries_.emplace(pattern, Entry{kept, order_.begin()});
    if (entries_.size() > kCapacity) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    return kept;
  }

 private:
  static constexpr std::size_t kCapacity = 512;
  struct Entry {
    std::shared_ptr<const RE2> regex;
    std::list<std::string>::iterator position;
  };
  std::mutex mutex_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

RegexCache& regex_cache() {
  static RegexCache cache;
  return cache;
}

std::string normalise_for_wildcard(std::string_view text) {
  std::string out = ascii_lowercase(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool is_account_name_shape(std::string_view name) {
  if (name.empty() || name.size() > kMaxAccountNameBytes || name.front() == '-') return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_manageable_account_name(std::string_view name) {
  std::string_view trimmed = trim(name);
  if (!is_account_name_shape(trimmed)) return false;
  std::string lower = ascii_lowercase(trimmed);
  for (std::string_view reserved : kReservedAccounts) {
    if (lower == reserved) return false;
  }
  return true;
}

bool path_matches_exclusion(std::string_view pattern, std::string_view path) {
  std::string_view trimmed = trim(pattern);
  if (trimmed.empty()) return false;

  if (trimmed.starts_with(kRegexPrefix)) {
    std::string_view expression = trim(trimmed.substr(kRegexPrefix.size()));
    if (expression.empty()) return false;
    auto regex = regex_cache().get(std::string(expression));
    return regex && RE2::PartialMatch(path, *regex);
  }

  std::string normal_pattern = normalise_for_wildcard(trimmed);
  std::string normal_path = normalise_for_wildcard(path);
  if (wildcard_match(normal_pattern, normal_path)) return true;

  bool has_separator = trimmed.find_first_of("/\\") != std::string_view::npos;
  if (has_separator) return false;
  std::size_t slash = normal_path.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(normal_path)
                                                     : std::string_view(normal_path).substr(slash + 1);
  return wildcard_match(normal_pattern, last);
}

}  // namespace tarvexo
