#include "siem/siem_queue.hpp"

namespace tarvexo::siem {

std::vector<SecurityEvent> load_siem_queue(const std::filesystem::path&) { return {}; }

void write_siem_queue(const std::filesystem::path&, std::span<const SecurityEvent>) {}

void append_siem_queue(const std::filesystem::path&, std::span<const SecurityEvent>) {}

void ack_siem_queue(const std::filesystem::path&, std::size_t) {}

}  // namespace tarvexo::siem
