#pragma once
// The quarantine store: files moved out of reach with a record of where they were,
// and put back on request.

#include <filesystem>
#include <string_view>

#include "actions/action_payload.hpp"
#include "actions/action_result.hpp"

namespace tarvexo::actions {

// The store directory: the system one when it can be made, else the per-user one.
std::filesystem::path quarantine_dir_path();

// Moves `path` into `store`; ok answers carry the record text.
ActionResult quarantine_file_to_store(const std::filesystem::path& store,
                                      std::string_view path);

// The `quarantine_file` (payload "path") and `restore_quarantine` (payload "sha256")
// actions.
ActionResult run_quarantine_file_action(const Payload& payload);
ActionResult run_restore_quarantine_action(const Payload& payload);

}  // namespace tarvexo::actions
