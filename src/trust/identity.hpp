#pragma once
// The machine's identity toward the portal: the enrolment key's form, the machine
// fingerprint, the signed request texts and the authentication items every JSON
// request body carries when the host key is loaded.
//
// Two signed texts, each field inserted as it is (no escaping) after a "|":
//   "tarvexo-enroll-v1|{enrolment key}|{device id}|{timestamp}"
//   "tarvexo-enroll-v2|{enrolment key}|{device id}|{timestamp}|{hash}"
// The signature is the host key's Ed25519 signature over the text's bytes, in padded
// standard Base64 (88 characters).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/agent_version.hpp"
#include "host/host_key.hpp"
#include "foundation/json.hpp"

namespace tarvexo::trust {

inline constexpr std::size_t kEnrollKeyLength = 20;
inline constexpr std::string_view kEnrollPurposeV1 = "tarvexo-enroll-v1";
inline constexpr std::string_view kEnrollPurposeV2 = "tarvexo-enroll-v2";
inline constexpr std::string_view kMachineIdPurpose = "tarvexo-mid-v1";

// The body items of a signed request.
inline constexpr std::string_view kAgentPubkeyField = "agent_pubkey";
inline constexpr std::string_view kAuthTsField = "auth_ts";
inline constexpr std::string_view kAuthSigField = "auth_sig";

// Where the machine id is read from, in this order.
inline constexpr std::string_view kMachineIdPath = "/etc/machine-id";
inline constexpr std::string_view kDbusMachineIdPath = "/var/lib/dbus/machine-id";
// A machine id is 32 hexadecimal digits and a line end; a larger file is not one.
inline constexpr std::uint64_t kMaxMachineIdFileBytes = 4096;

// What the portal session knows of itself and puts into every request and report.
struct AgentIdentity {
  std::string enroll_key;
  std::string device_id;
  std::string agent_version{kAgentVersion};
  std::optional<std::string> machine_uid;
  std::filesystem::path config_dir;
  // Absent: requests go out unsigned.
  std::shared_ptr<const HostKey> host_key;
};

// Exactly 20 bytes, each an ASCII upper-case letter or a digit 2 to 9.
bool is_valid_enroll_key(std::string_view key);

// "tarvexo-mid-v1|" followed by the machine id (trimmed, ASCII letters lower-cased),
// hashed with SHA-256 and written as 64 lower-case hexadecimal digits. None when
// neither machine-id file holds an id. Blocking: reads files.
std::optional<std::string> machine_fingerprint();

std::string enroll_message(std::string_view enroll_key, std::string_view device_id,
                           std::int64_t timestamp);
std::string enroll_message_ext(std::string_view enroll_key, std::string_view device_id,
                               std::int64_t timestamp, std::string_view hash_text);

std::string sign_enroll_message(const HostKey& host_key, std::string_view enroll_key,
                                std::string_view device_id, std::int64_t timestamp);
std::string sign_enroll_message_ext(const HostKey& host_key, std::string_view enroll_key,
                                    std::string_view device_id, std::int64_t timestamp,
                                    std::string_view hash_text);

// Sets `agent_pubkey`, `auth_ts` and `auth_sig` at the top level of the body object
// (earlier values under those keys are replaced) and gives the timestamp it signed
// with; without a host key it changes nothing and gives none. The clock is read once:
// whole seconds since 1970, 0 before.
std::optional<std::int64_t> add_request_auth_fields(json::Value& body, const HostKey* host_key,
                                                    std::string_view enroll_key,
                                                    std::string_view device_id);
// The same with the timestamp given.
std::optional<std::int64_t> add_request_auth_fields_at(json::Value& body, const HostKey* host_key,
                                                       std::string_view enroll_key,
                                                       std::string_view device_id,
                                                       std::int64_t timestamp);

}  // namespace tarvexo::trust
