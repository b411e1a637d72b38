#pragma once
// The machine settings file "/etc/tarvexo/machine.json": the few settings that
// belong to the machine rather than to the portal's policy, read and written by key.
// Every read opens and parses the file again, so a change made by any writer, in
// this process or another, is seen by the next read.
//
// Also the one rule by which every base URL of the portal and of the collectors'
// ingest endpoints is checked and normalised.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "host/settings_file.hpp"

namespace tarvexo {

// The keys of the machine settings file.
namespace machine_setting {
inline constexpr std::string_view enroll_key = "enroll_key";
inline constexpr std::string_view agent_mode = "agent_mode";
inline constexpr std::string_view server = "server";
inline constexpr std::string_view portal = "portal";
inline constexpr std::string_view ca_file = "ca_file";
inline constexpr std::string_view siem_device_id = "siem_device_id";
inline constexpr std::string_view enrolled = "enrolled";
inline constexpr std::string_view isolated = "isolated";
inline constexpr std::string_view tamper_protected = "tamper_protected";
inline constexpr std::string_view update_channel = "update_channel";
inline constexpr std::string_view updates = "updates";
inline constexpr std::string_view canary_disabled = "canary_disabled";
inline constexpr std::string_view canary_auto_isolate = "canary_auto_isolate";
}  // namespace machine_setting

inline constexpr std::string_view kMachineSettingsFileName = "machine.json";

// "/etc/tarvexo/machine.json" under the system root; no environment variable moves it.
std::filesystem::path machine_settings_path();

// The non-empty string stored under `key`, exactly as stored; none in every other
// case (missing or unreadable file, invalid JSON, not an object, missing key, a value
// of another type or the empty string).
std::optional<std::string> read_machine_setting(std::string_view key);

// Sets every pair in one rewrite (see update_settings_file): the directory is created
// with its parents, the file is written with mode 0600 in its fixed format. Returns
// the error of the step that failed.
Result<void> write_machine_settings(std::span<const SettingPair> pairs);
inline Result<void> write_machine_settings(std::initializer_list<SettingPair> pairs) {
  return write_machine_settings(std::span<const SettingPair>(pairs.begin(), pairs.size()));
}

inline constexpr std::size_t kMaxPortalUrlBytes = 256;

// The normalised base URL, or none: trimmed of white space and of every trailing
// "/"; it must begin "https://", or be plain HTTP to 127.0.0.1, localhost or [::1]
// with a port (beginning "http://127.0.0.1:", "http://localhost:" or
// "http://[::1]:"); its authority must be usable (below); at most
// kMaxPortalUrlBytes bytes. Nothing else is changed.
std::optional<std::string> normalize_portal_url(std::string_view text);

// The URL reads (`read_url`, any scheme, "scheme://" required) with a host and
// without user information: no credentials in a URL. An "@" in the path, query or
// fragment is no user information.
bool url_has_usable_authority(std::string_view url);

}  // namespace tarvexo
