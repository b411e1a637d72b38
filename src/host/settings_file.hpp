#pragma once
// Settings files: one JSON object whose members are strings, read afresh on every
// look-up and changed key by key (the machine settings and the private settings).
//
// Written form: two-space pretty JSON, members in ascending byte order of their
// keys, no newline after the closing brace, "{}" when empty; mode 0600.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo {

struct SettingPair {
  std::string_view key;
  std::string_view value;
};

// The value stored under `key`, exactly as stored. None when the file is missing
// or unreadable, is not valid JSON, is not an object, lacks the key, or holds a
// value that is not a string or is the empty string. Never fails otherwise.
std::optional<std::string> read_settings_file_value(const std::filesystem::path& path,
                                                    std::string_view key);

// Sets every pair in one rewrite (a later pair with the same key wins); members not
// named, of any type, keep their values. A file that is missing, not valid JSON or
// not an object is started afresh as an empty object.
//
// A file that exists but cannot be read fails the update with the read error, so a
// passing I/O or permission error never wipes the other settings. The new text goes
// to a temporary file that is flushed and renamed over the target, so readers and a
// crash see the old file or the new one, never a part. Updates in this process are
// serialised, and across processes they hold an exclusive lock on a private lock
// file in the same directory (".settings.lock", mode 0600), so concurrent writers
// never drop one another's keys.
Result<void> update_settings_file(const std::filesystem::path& path,
                                  std::span<const SettingPair> pairs);
inline Result<void> update_settings_file(const std::filesystem::path& path,
                                         std::initializer_list<SettingPair> pairs) {
  return update_settings_file(path, std::span<const SettingPair>(pairs.begin(), pairs.size()));
}

}  // namespace tarvexo
