#pragma once
// The persistent event queue "siem-queue.jsonl": security events not yet delivered to
// the portal, one compact JSON record a line, oldest first. It survives failed
// check-ins and restarts. The portal session is its only writer; an empty queue is
// the absence of the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "detection/security_event.hpp"

namespace tarvexo::siem {

inline constexpr std::string_view kSiemQueueFileName = "siem-queue.jsonl";
// The temporary file is "siem-queue.tmp.{pid}" in the queue file's directory.
inline constexpr std::string_view kSiemQueueTempStem = "siem-queue";
// After every append the file holds at most this many events; the oldest go first.
inline constexpr std::size_t kMaxQueuedEvents = 10000;

// The readable events of the file in file order. Unreadable lines, empty ones and
// those that are not UTF-8 included, are skipped; a missing or unreadable file is an
// empty queue.
std::vector<detection::SecurityEvent> load_siem_queue(const std::filesystem::path& path);

// Replaces the file's content with the events (an empty list removes the file).
// Failures leave the previous file in place and are not reported.
void write_siem_queue(const std::filesystem::path& path, std::span<const detection::SecurityEvent> events);

// Adds copies of the events behind the stored ones, keeping the newest
// kMaxQueuedEvents. An empty list changes nothing.
void append_siem_queue(const std::filesystem::path& path, std::span<const detection::SecurityEvent> events);

// Removes the first `count` events (all of them when fewer are stored); the file is
// removed when none remain. A count of 0 changes nothing.
void ack_siem_queue(const std::filesystem::path& path, std::size_t count);

}  // namespace tarvexo::siem
