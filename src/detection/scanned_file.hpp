#pragma once
// Files that the detection scans read from folders others control. Each is opened
// once, without following a final link and without waiting on a FIFO or device, and
// what was opened is what is checked and read: an entry swapped for a FIFO after it
// was listed cannot hold the reader, and a file growing while it is read is not read
// past the cap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/files.hpp"

namespace tarvexo::detection {

struct ScannedFile {
  UniqueFd fd;
  // At the moment of opening.
  std::uint64_t size = 0;
};

// The file open for reading when it is a regular file of at most `max_bytes`.
std::optional<ScannedFile> open_scanned_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Its whole content, never more than `max_bytes`; nothing when it cannot be opened or
// read, is not a regular file, or is (or grows) larger.
std::optional<std::string> read_scanned_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tarvexo::detection
