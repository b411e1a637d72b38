#include "actions/file_actions.hpp"

namespace tarvexo::actions {

// The file actions are not built yet: nothing is read or deleted.
ActionResult list_directory_action(const std::optional<std::string>&) { return not_built_action(); }
ActionResult read_file_action(const std::optional<std::string>&) { return not_built_action(); }
ActionResult delete_file_action(const std::optional<std::string>&) { return not_built_action(); }

}  // namespace tarvexo::actions
