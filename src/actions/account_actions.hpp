#pragma once
// Local and directory accounts, the local administrator password, the agent's tamper
// protection and the disk-encryption status.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "foundation/result.hpp"

namespace tarvexo::actions {

inline constexpr std::size_t kMaxAccountNameBytes = 64;

// The administrator password: capitals without I and O, small letters without l,
// digits 2 to 9 and six symbols, so that no two characters look alike.
inline constexpr std::string_view kLapsAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789@#%^+=";
inline constexpr std::size_t kLapsPasswordLength = 24;

// The tamper PIN and its Argon2id hash.
inline constexpr std::size_t kMinTamperPinBytes = 8;
inline constexpr std::uint32_t kTamperPinPasses = 2;
inline constexpr std::uint32_t kTamperPinMemoryKib = 19456;
inline constexpr std::uint32_t kTamperPinLanes = 1;
inline constexpr std::size_t kTamperPinSaltBytes = 16;
inline constexpr std::size_t kTamperPinHashBytes = 32;

// After trimming: 1 to kMaxAccountNameBytes bytes, not starting with "-", only ASCII
// letters, digits, ".", "_" and "-".
bool is_valid_local_account_name(std::string_view name);

// Fills the buffer with random bytes; the operating system's source unless a test
// scripts it.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// kLapsPasswordLength characters, each drawn uniformly from kLapsAlphabet: bytes
// that would favour the first characters are drawn again, none is wasted.
std::string generate_laps_password(const RandomSource& random);
std::string generate_laps_password();

// The PHC string of Argon2id (version 19) over the PIN with a fresh salt, or with
// the given one.
Result<std::string> hash_tamper_pin(std::string_view pin);
Result<std::string> hash_tamper_pin(std::string_view pin,
                                    std::span<const std::uint8_t, kTamperPinSaltBytes> salt);

ActionResult enable_local_user(const Payload& payload);
ActionResult disable_local_user(const Payload& payload);
ActionResult rotate_laps(const Payload& payload);
ActionResult ad_unlock_user(const Payload& payload);
ActionResult ad_disable_user(const Payload& payload);
ActionResult ad_reset_password(const Payload& payload);
ActionResult enable_tamper_protection(const Payload& payload);
ActionResult escrow_bitlocker(const Payload& payload);

}  // namespace tarvexo::actions
