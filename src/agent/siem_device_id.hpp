#pragma once
// The agent's nine-digit SIEM device number, derived once from the machine's identity
// and kept in the machine settings as `siem_device_id`.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvexo::agent {

inline constexpr std::string_view kSiemIdPurpose = "tarvexo-siem-id-v1";
inline constexpr std::size_t kSiemDeviceIdDigits = 9;
// The number lies in [kSiemDeviceIdBase, kSiemDeviceIdBase + kSiemDeviceIdSpan).
inline constexpr std::uint32_t kSiemDeviceIdBase = 100000000;
inline constexpr std::uint32_t kSiemDeviceIdSpan = 900000000;

// Nine ASCII digits, the first not "0".
bool is_usable_siem_device_id(std::string_view text);

// SHA-256 of "tarvexo-siem-id-v1|{seed}"; its first four bytes little-endian, modulo
// the span, plus the base, in decimal.
std::string siem_device_id_from_seed(std::string_view seed);

// The first seed available: the host key's public key text, the machine fingerprint,
// or 64 random bits as 16 lower-case hexadecimal digits. Blocking: may create the
// host key.
std::string siem_device_id_seed();

// The stored number when it is usable; otherwise a newly derived one, stored (a
// failed store is ignored: the number is used all the same).
std::string settle_siem_device_id();

}  // namespace tarvexo::agent
