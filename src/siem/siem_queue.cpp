#include "siem/siem_queue.hpp"

#include <system_error>

#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::siem {
namespace fs = std::filesystem;

namespace {

void remove_queue_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::vector<detection::SecurityEvent> load_siem_queue(const fs::path& path) {
  auto text = read_file_capped(path, kUncappedSize);
  if (!text) return {};
  std::vector<detection::SecurityEvent> events;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // One damaged line costs only itself: the next append rewrites the file from
    // what was read, so dropping the whole file here would make the loss final.
    if (!is_valid_utf8(line)) continue;
    if (auto event = detection::read_security_event_line(line)) events.push_back(std::move(*event));
  }
  return events;
}

void write_siem_queue(const fs::path& path, std::span<const detection::SecurityEvent> events) {
  if (events.empty()) {
    remove_queue_file(path);
    return;
  }
  std::string content;
  for (const auto& event : events) content += detection::security_event_queue_line(event);
  AtomicWriteOptions options;
  options.temp_stem = kSiemQueueTempStem;
  // A failed write leaves the previous queue in place; its events are sent later.
  (void)write_file_atomic(path, content, options);
}

void append_siem_queue(const fs::path& path, std::span<const detection::SecurityEvent> events) {
  if (events.empty()) return;
  std::vector<detection::SecurityEvent> queue = load_siem_queue(path);
  queue.insert(queue.end(), events.begin(), events.end());
  if (queue.size() > kMaxQueuedEvents) {
    queue.erase(queue.begin(),
                queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxQueuedEvents));
  }
  write_siem_queue(path, queue);
}

void ack_siem_queue(const fs::path& path, std::size_t count) {
  if (count == 0) return;
  std::vector<detection::SecurityEvent> queue = load_siem_queue(path);
  if (count >= queue.size()) {
    remove_queue_file(path);
    return;
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  write_siem_queue(path, queue);
}

}  // namespace tarvexo::siem
