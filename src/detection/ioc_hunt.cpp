#include "detection/ioc_hunt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "host/action_payload.hpp"
#include "detection/scanned_file.hpp"
#include "detection/yara/conditions.hpp"
#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "platform/system_info.hpp"
#include "platform/temp_directory.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;

enum class HuntKind { processes, path, hash, yara_pattern, none };

struct HuntType {
  std::string_view name;
  HuntKind kind;
};

constexpr auto kHuntTypes = std::to_array<HuntType>({
    {"process", HuntKind::processes},
    {"cmdline", HuntKind::processes},
    {"domain", HuntKind::processes},
    {"ip", HuntKind::processes},
    {"path", HuntKind::path},
    {"filename", HuntKind::path},
    {"hash", HuntKind::hash},
    {"sha256", HuntKind::hash},
    {"yara_pattern", HuntKind::yara_pattern},
});

constexpr std::string_view kDefaultType = "process";
// Pseudo file systems: a plain prefix test on the text, so /system and /devices too.
constexpr auto kSkippedDirPrefixes = std::to_array<std::string_view>({"/proc", "/sys", "/dev"});
constexpr std::size_t kHashChunkBytes = 8192;

HuntKind kind_of(std::string_view type) {
  const auto* found = std::ranges::find(kHuntTypes, type, &HuntType::name);
  return found == kHuntTypes.end() ? HuntKind::none : found->kind;
}

struct HuntRequest {
  std::string type;
  std::string value;
  std::optional<std::string> scan_dir;
};

// The value under "ioc_value", or under "value" when the first key is missing; any
// other JSON type counts as empty.
std::string payload_ioc_value(const Payload& payload) {
  const char* key = payload_value(payload, "ioc_value") ? "ioc_value" : "value";
  return payload_text(payload, key).value_or("");
}

std::optional<HuntRequest> read_request(const Payload& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  HuntRequest request;
  request.type = ascii_lowercase(payload_text(payload, "ioc_type").value_or(std::string(kDefaultType)));
  request.value = payload_ioc_value(payload);
  const std::size_t max_bytes = request.type == "yara_pattern" ? kMaxYaraPatternBytes : kMaxIocValueBytes;
  if (request.value.empty() || request.value.size() > max_bytes) return std::nullopt;
  request.scan_dir = payload_text(payload, "scan_dir");
  return request;
}

struct Hits {
  std::vector<std::string> texts;

  bool full() const { return texts.size() >= kMaxIocHits; }
  void add(std::string_view prefix, std::string_view text) {
    if (!full()) texts.push_back(std::string(prefix) + decode_utf8_lossy(text));
  }
};

bool process_names(const platform::ProcessInfo& process, std::string_view name, const std::string& lower) {
  if (ascii_lowercase(name).find(lower) != std::string::npos) return true;
  if (process.exe && ascii_lowercase(process.exe->native()).find(lower) != std::string::npos) return true;
  return ascii_lowercase(join_text(process.argv, " ")).find(lower) != std::string::npos;
}

std::vector<platform::ProcessInfo> running_processes() {
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processes(info);
  return std::move(info.processes);
}

void search_processes(const std::string& lower, Hits& hits) {
  for (const platform::ProcessInfo& process : running_processes()) {
    if (hits.full()) return;
    const std::string name = platform::program_name(process);
    if (process_names(process, name, lower)) {
      hits.add("proc:", name + " (pid=" + std::to_string(process.pid) + ")");
    }
  }
}

void test_path(const std::string& value, Hits& hits) {
  std::error_code error;
  if (fs::exists(fs::path(value), error)) hits.add("path:", value);
}

fs::path search_root(const std::optional<std::string>& scan_dir) {
  if (scan_dir && !scan_dir->empty() && scan_dir->find("..") == std::string::npos) return *scan_dir;
  return platform::temp_directory();
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

bool is_skipped_dir(const fs::path& dir) {
  return std::ranges::any_of(kSkippedDirPrefixes,
                             [&](std::string_view prefix) { return dir.native().starts_with(prefix); });
}

// Breadth first from the root, at most `limit` regular files, each content once
// (by canonical path); links, devices, FIFOs and sockets are passed over.
std::vector<fs::path> collect_files(const fs::path& root, std::size_t limit) {
  std::vector<fs::path> files;
  std::set<fs::path> visited_dirs;
  std::set<fs::path> collected;
  std::deque<std::pair<fs::path, std::size_t>> queue{{root, 0}};
  while (!queue.empty()) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    if (is_skipped_dir(dir) || !visited_dirs.insert(canonical_or_self(dir)).second) continue;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::path& path = it->path();
      std::error_code status_error;
      const fs::file_status status = fs::symlink_status(path, status_error);
      if (status_error) continue;
      if (fs::is_directory(status)) {
        if (depth < kMaxHuntDepth) queue.emplace_back(path, depth + 1);
      } else if (fs::is_regular_file(status)) {
        if (!collected.insert(canonical_or_self(path)).second) continue;
        files.push_back(path);
        if (files.size() >= limit) return files;
      }
    }
  }
  return files;
}

// The digest of a regular file of at most 8 MiB, streamed in small chunks.
std::optional<std::string> file_sha256_hex(const fs::path& path) {
  auto file = open_scanned_file(path, kMaxHuntFileBytes);
  if (!file) return std::nullopt;
  Sha256Hasher hasher;
  std::array<std::uint8_t, kHashChunkBytes> chunk{};
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(file->fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grew past the cap while it was read is not hashed at all.
    if (total > kMaxHuntFileBytes) return std::nullopt;
    hasher.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
  }
  return hex_encode(hasher.finish());
}

// Content for YARA: no link on the way to it, and a regular file of at most 8 MiB.
std::optional<std::string> read_for_yara(const fs::path& path) {
  if (path_has_symlink_component(path)) return std::nullopt;
  return read_scanned_file(path, kMaxHuntFileBytes);
}

void hash_files(const std::vector<fs::path>& files, const std::string& lower, Hits& hits) {
  for (const fs::path& file : files) {
    if (hits.full()) return;
    if (file_sha256_hex(file) == lower) hits.add("sha256:", file.native());
  }
}

void yara_files(const std::vector<fs::path>& files, const yara::YaraRuleSet& rules, Hits& hits) {
  for (const fs::path& file : files) {
    if (hits.full()) return;
    const auto content = read_for_yara(file);
    if (content && !content->empty() && yara::yara_buffer_matches(rules, as_bytes(*content))) {
      hits.add("yara:", file.native());
    }
  }
}

// The executables of running processes, each once and none that the file search
// already tested.
void yara_executables(const yara::YaraRuleSet& rules, std::set<fs::path> tested, Hits& hits) {
  for (const platform::ProcessInfo& process : running_processes()) {
    if (hits.full()) return;
    if (!process.exe || !tested.insert(*process.exe).second) continue;
    const auto content = read_for_yara(*process.exe);
    if (content && yara::yara_buffer_matches(rules, as_bytes(*content))) {
      hits.add("yara-proc:", process.exe->native());
    }
  }
}

void search_files(const HuntRequest& request, HuntKind kind, const std::string& lower, Hits& hits) {
  const fs::path root = search_root(request.scan_dir);
  if (kind == HuntKind::hash) {
    hash_files(collect_files(root, kMaxHashedFiles), lower, hits);
    return;
  }
  const yara::YaraRuleSet rules = yara::compile_yara_rules(request.value);
  const std::string_view text = request.value;
  yara::log_dropped_yara_rules(rules.dropped, {&text, 1});
  const std::vector<fs::path> files = collect_files(root, kMaxYaraFiles);
  yara_files(files, rules, hits);
  if (!hits.full()) yara_executables(rules, std::set<fs::path>(files.begin(), files.end()), hits);
}

}  // namespace

ActionResult run_ioc_hunt(const std::optional<json::Value>& payload) {
  const std::optional<HuntRequest> request = read_request(payload);
  if (!request) return refused(kInvalidIocValue);
  const std::string lower = ascii_lowercase(request->value);
  Hits hits;
  switch (const HuntKind kind = kind_of(request->type)) {
    case HuntKind::processes: search_processes(lower, hits); break;
    case HuntKind::path: test_path(request->value, hits); break;
    case HuntKind::hash:
    case HuntKind::yara_pattern: search_files(*request, kind, lower, hits); break;
    case HuntKind::none: break;
  }
  const IocHuntResult result{.hits = std::move(hits.texts), .ioc = request->value, .ioc_type = request->type};
  return ActionResult{true, json::write_compact(result)};
}

}  // namespace tarvexo::detection
