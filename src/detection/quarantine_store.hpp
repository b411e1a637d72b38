#pragma once
// The quarantine store: files moved out of reach with a record of where they were,
// and put back on request.
//
// A file whose content digest is D lives in the store as "<D>.qbin" (its bytes, mode
// 000) beside "<D>.json" (its QuarantineRecord). Files of equal content share the
// names, so the last one quarantined is the one a restore brings back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::detection {

// 100 MiB; a file of exactly this size is still taken.
inline constexpr std::uint64_t kMaxQuarantineFileBytes = 104857600;

inline constexpr std::string_view kQuarantineSubdir = "quarantine";
inline constexpr std::string_view kQuarantineContentSuffix = ".qbin";
inline constexpr std::string_view kQuarantineRecordSuffix = ".json";
// A record is a few hundred bytes; anything far larger is not one of ours.
inline constexpr std::uint64_t kMaxQuarantineRecordBytes = 64 * 1024;

// "<D>.json": also the message of a successful quarantine.
struct QuarantineRecord {
  std::string original_path;
  bool quarantined = true;
  std::uint64_t quarantined_at = 0;
  std::string sha256;
  std::uint64_t size = 0;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    return std::tuple{json::required("original_path", &QuarantineRecord::original_path),
                      json::required("quarantined", &QuarantineRecord::quarantined),
                      json::required("quarantined_at", &QuarantineRecord::quarantined_at),
                      json::required("sha256", &QuarantineRecord::sha256),
                      json::required("size", &QuarantineRecord::size)};
  }
};

// A record as restore reads it; the refusal text when the text is not one.
std::expected<QuarantineRecord, std::string_view> parse_quarantine_record(std::string_view text);

// Two lower-case hexadecimal digits per byte; empty for no bytes.
std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes);

// The store directory: the system one when it can be made, else the per-user one
// (not created here).
std::filesystem::path quarantine_dir_path();

// Moves `path` into `store`; ok answers carry the record text. Unless the answer is
// ok, the file is where it was, with its mode.
ActionResult quarantine_file_to_store(const std::filesystem::path& store,
                                      std::string_view path);

// The `quarantine_file` (payload "path") and `restore_quarantine` (payload "sha256")
// actions.
ActionResult run_quarantine_file_action(const Payload& payload);
ActionResult run_restore_quarantine_action(const Payload& payload);
// The restore from a given store directory.
ActionResult restore_from_store(const std::filesystem::path& store, std::string_view sha256);

}  // namespace tarvexo::detection
