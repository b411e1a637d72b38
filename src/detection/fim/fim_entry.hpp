#pragma once
// One watched file of the file-integrity snapshot, as stored in the baseline of the
// collector state and as reported (without its preview) in full reports.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::detection::fim {

struct FimEntry {
  std::string path;
  // SHA-256 of the first 16 MiB of the content, lower-case hexadecimal.
  std::string sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;
  // "file" or "launchd" here; stored baselines may hold "cron", "startup",
  // "registry" or "registry_custom".
  std::string kind;
  // "uid:" and the owner's numeric user id.
  std::optional<std::string> owner;
  // Permission bits with set-user-id, set-group-id and sticky (mode & 07777).
  std::optional<std::uint32_t> mode;
  // Redacted text of a small text file; never reported.
  std::optional<std::string> preview;
  std::optional<std::uint64_t> inode;
  std::optional<std::uint32_t> gid;

  static constexpr auto json_fields() {
    using E = FimEntry;
    return std::tuple{json::required("path", &E::path),
                      json::required("sha256", &E::sha256),
                      json::omit_absent("size", &E::size),
                      json::omit_absent("mtime", &E::mtime),
                      json::required("kind", &E::kind),
                      json::omit_absent("owner", &E::owner),
                      json::omit_absent("mode", &E::mode),
                      json::omit_absent("preview", &E::preview),
                      json::omit_absent("inode", &E::inode),
                      json::omit_absent("gid", &E::gid)};
  }
  bool operator==(const FimEntry&) const = default;
};

// The entries of one snapshot pass, in collection order, paths unique.
using FimSnapshot = std::vector<FimEntry>;

FimEntry clone_fim_entry(const FimEntry& entry);

}  // namespace tarvexo::detection::fim
