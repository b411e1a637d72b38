// Task paths come from signed tasks and quarantine records: any bytes must give a
// lexical form that is stable, free of empty and "." steps, and judged critical
// exactly as the text it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/critical_path_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto normal = normalize_absolute_path(path);
  const bool critical = is_critical_system_path(path);
  const TaskPathCheck checked = check_task_path(path, CriticalPaths::refused);
  if (checked.verdict == TaskPathVerdict::allowed && (critical || !normal)) std::abort();
  if (!normal) return 0;
  const std::string& text = normal->text;
  if (!text.starts_with('/') || text.contains("//") || text.contains("/./") || text.ends_with("/.")) std::abort();
  if (text.size() > 1 && text.ends_with('/')) std::abort();
  const auto again = normalize_absolute_path(text);
  if (!again || again->text != text || again->dropped_dot_steps) std::abort();
  // The lexical form is as critical as the text; a trailing separator only adds.
  if (is_critical_system_path(text) && !critical) std::abort();
  return 0;
}
