#include "agent/siem_device_id.hpp"

#include <array>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/host_key.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "trust/identity.hpp"

namespace tarvexo::agent {

bool is_usable_siem_device_id(std::string_view text) {
  if (text.size() != kSiemDeviceIdDigits || text.front() == '0') return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

std::string siem_device_id_from_seed(std::string_view seed) {
  const Sha256 digest = sha256_digest(std::string(kSiemIdPurpose) + "|" + std::string(seed));
  const std::uint32_t head = static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
                             static_cast<std::uint32_t>(digest[2]) << 16 |
                             static_cast<std::uint32_t>(digest[3]) << 24;
  return std::to_string(head % kSiemDeviceIdSpan + kSiemDeviceIdBase);
}

std::string siem_device_id_seed() {
  if (auto host_key = load_or_create_host_key()) return host_key->public_key_text();
  if (auto fingerprint = trust::machine_fingerprint()) return *fingerprint;
  std::array<std::uint8_t, 8> random{};
  random_bytes(random);
  return hex_encode(random);
}

std::string settle_siem_device_id() {
  if (auto stored = read_machine_setting(machine_setting::siem_device_id); stored && is_usable_siem_device_id(*stored)) {
    return *stored;
  }
  std::string device_id = siem_device_id_from_seed(siem_device_id_seed());
  // The number is used all the same; one that is not stored is derived again at the
  // next start (the same one while the host key stays).
  (void)write_machine_settings({{machine_setting::siem_device_id, device_id}});
  return device_id;
}

}  // namespace tarvexo::agent
