#include "actions/quarantine_store.hpp"

namespace tarvexo::actions {

// The store is not built yet: no file is moved.
std::filesystem::path quarantine_dir_path() { return "/etc/tarvexo/quarantine"; }
ActionResult quarantine_file_to_store(const std::filesystem::path&, std::string_view) {
  return not_built_action();
}
ActionResult run_quarantine_file_action(const Payload&) { return not_built_action(); }
ActionResult run_restore_quarantine_action(const Payload&) { return not_built_action(); }

}  // namespace tarvexo::actions
