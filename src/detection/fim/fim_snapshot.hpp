#pragma once
// Taking the file-integrity snapshot: the fixed system files, the launch items and the
// policy's watch paths, each stated and hashed into one FimEntry.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "detection/fim/fim_entry.hpp"

namespace tarvexo::detection::fim {

inline constexpr std::size_t kMaxFimSnapshotEntries = 2000;
inline constexpr std::uint64_t kFimHashPrefixBytes = 16777216;
inline constexpr std::size_t kFimHashReadBytes = 8192;
inline constexpr std::size_t kMaxFimPathChars = 240;
inline constexpr std::size_t kMaxFimPolicyItems = 30;
inline constexpr std::size_t kMaxFimPolicyItemBytes = 240;
inline constexpr std::size_t kMaxLaunchItemsPerDir = 20;
inline constexpr std::size_t kFimWalkBudget = 100;
inline constexpr std::size_t kFimRecursiveWalkBudget = 2000;
inline constexpr std::size_t kMaxFimWalkDepth = 3;
inline constexpr std::uint64_t kMaxFimPreviewFileBytes = 32768;
inline constexpr std::size_t kMaxFimPreviewChars = 4096;

inline constexpr std::string_view kFimKindFile = "file";
inline constexpr std::string_view kFimKindLaunchd = "launchd";

// Whether a trimmed fim_paths item may be looked at: 1 to 240 bytes, no NUL byte and
// no "..". Rejected items still count toward the 30 looked at.
bool acceptable_fim_path_item(std::string_view item);

// The policy's fim_paths, fim_ignore, fim_nodiff, fim_recursive and fim_restrict, in
// that order. Blocking file-system work; bounded to 2000 entries, 30 policy items and
// 16 MiB hashed per file.
FimSnapshot collect_fim_snapshot(const std::vector<std::string>& fim_paths,
                                 const std::vector<std::string>& fim_ignore,
                                 const std::vector<std::string>& fim_nodiff, bool fim_recursive,
                                 const std::vector<std::string>& fim_restrict);

// Appends the regular files under `dir` (its subdirectories too, down to three levels,
// with `fim_recursive`), breadth-first and in path order within each directory, until
// the snapshot is full or the walk has added 100 entries (2000 with `fim_recursive`).
void walk_watch_paths(FimSnapshot& snapshot, const std::filesystem::path& dir,
                      const std::vector<std::string>& fim_ignore,
                      const std::vector<std::string>& fim_nodiff,
                      const std::vector<std::string>& fim_restrict, bool fim_recursive);

// Appends the entry of one file, following links; nothing for an ignored, unreadable
// or non-regular file or a full snapshot. Returns whether an entry was appended.
bool build_fim_entry(FimSnapshot& snapshot, const std::filesystem::path& path,
                     std::string_view kind, const std::vector<std::string>& fim_ignore,
                     const std::vector<std::string>& fim_nodiff);

}  // namespace tarvexo::detection::fim
