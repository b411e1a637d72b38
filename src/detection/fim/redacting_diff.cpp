#include "detection/fim/redacting_diff.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "foundation/text.hpp"

namespace tarvexo::detection::fim {
namespace {

struct SecretPatterns {
  RE2 pem_private_key_regex{
      R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)"};
  RE2 secret_assignment_regex{
      R"((?i)\b(password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|client[_-]?secret|private[_-]?key)\b(\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;]+))"};
};

// Compiled once, on first use; RE2 objects are safe to share between threads.
const SecretPatterns& secret_patterns() {
  static const SecretPatterns patterns;
  return patterns;
}

// Lines split at "\n", a "\r" before it being part of the break; a final "\n" opens
// no empty last line.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string numbered(std::size_t number, std::string_view sign, std::string_view line) {
  return "L" + std::to_string(number) + std::string(sign) + std::string(line);
}

struct DiffOutput {
  std::vector<std::string> lines;
  bool full() const { return lines.size() >= kMaxDiffLines; }
  void removed(std::size_t number, std::string_view line) {
    lines.push_back(numbered(number, ": - ", line));
  }
  void added(std::size_t number, std::string_view line) {
    lines.push_back(numbered(number, ": + ", line));
  }
};

// m × n > the limit, without computing a product that could overflow.
bool too_many_pairs(std::size_t m, std::size_t n) { return m != 0 && n > kMaxDiffLinePairs / m; }

// For inputs too large to align: lines whose count went down are gone, lines whose
// count went up are new, whatever their order.
void diff_by_counting(const std::vector<std::string_view>& old_lines,
                      const std::vector<std::string_view>& new_lines, DiffOutput& out) {
  std::unordered_map<std::string_view, std::size_t> unused_new;
  std::unordered_map<std::string_view, std::size_t> unused_old;
  for (std::string_view line : new_lines) ++unused_new[line];
  for (std::string_view line : old_lines) ++unused_old[line];
  for (std::size_t i = 0; i < old_lines.size() && !out.full(); ++i) {
    std::size_t& left = unused_new[old_lines[i]];
    if (left > 0) {
      --left;
    } else {
      out.removed(i + 1, old_lines[i]);
    }
  }
  for (std::size_t j = 0; j < new_lines.size() && !out.full(); ++j) {
    std::size_t& left = unused_old[new_lines[j]];
    if (left > 0) {
      --left;
    } else {
      out.added(j + 1, new_lines[j]);
    }
  }
}

// Longest-common-subsequence alignment; on a tie the added line is named first.
void diff_by_sequence(const std::vector<std::string_view>& old_lines,
                      const std::vector<std::string_view>& new_lines, DiffOutput& out) {
  const std::size_t m = old_lines.size();
  const std::size_t n = new_lines.size();
  const std::size_t width = n + 1;
  std::vector<std::uint32_t> common((m + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * width + j]; };
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = n; j-- > 0;) {
      at(i, j) = old_lines[i] == new_lines[j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while ((i < m || j < n) && !out.full()) {
    if (i < m && j < n && old_lines[i] == new_lines[j]) {
      ++i;
      ++j;
    } else if (j == n || (i < m && at(i + 1, j) > at(i, j + 1))) {
      out.removed(i + 1, old_lines[i]);
      ++i;
    } else {
      out.added(j + 1, new_lines[j]);
      ++j;
    }
  }
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const SecretPatterns& patterns = secret_patterns();
  std::string out(text);
  RE2::GlobalReplace(&out, patterns.pem_private_key_regex, kRedactedPrivateKey);
  RE2::GlobalReplace(&out, patterns.secret_assignment_regex, R"(\1\2[REDACTED])");
  return out;
}

std::optional<std::string> diff_file_contents(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return std::nullopt;
  const std::string old_redacted = redact_secrets(old_text);
  const std::string new_redacted = redact_secrets(new_text);
  const auto old_lines = split_diff_lines(old_redacted);
  const auto new_lines = split_diff_lines(new_redacted);
  DiffOutput out;
  if (too_many_pairs(old_lines.size(), new_lines.size())) {
    diff_by_counting(old_lines, new_lines, out);
  } else {
    diff_by_sequence(old_lines, new_lines, out);
  }
  if (out.lines.empty()) return std::nullopt;
  const std::string joined = join_text(out.lines, "\n");
  return std::string(truncate_scalars(trim(joined), kMaxDiffChars));
}

}  // namespace tarvexo::detection::fim
