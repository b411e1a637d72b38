#include "platform/temp_directory.hpp"

namespace tarvexo::platform::detail {

std::filesystem::path user_temp_directory() { return {}; }

}  // namespace tarvexo::platform::detail
