#pragma once
// The platform's temporary directory, where actions put the files they run.

#include <filesystem>

namespace tarvexo::platform {

// TMPDIR when set and not empty, else the per-user temporary directory the system
// reports (macOS has one per user; Linux none), else "/tmp".
std::filesystem::path temp_directory();

namespace detail {
// The system's per-user temporary directory; empty where there is none.
std::filesystem::path user_temp_directory();
}  // namespace detail

}  // namespace tarvexo::platform
