#include <algorithm>
#include <array>

#include "foundation/file_io.hpp"
#include "platform/system_values.hpp"

namespace tarvexo::platform {
namespace {

struct ProcValue {
  std::string_view name;
  std::string_view path;
};

// The values this kernel offers under the names of the agent's home platform. It has
// no product version of macOS, so that one is never found here.
constexpr std::array kProcValues{
    ProcValue{"kern.hostname", "/proc/sys/kernel/hostname"},
    ProcValue{"kern.osrelease", "/proc/sys/kernel/osrelease"},
    ProcValue{"kern.ostype", "/proc/sys/kernel/ostype"},
};

// The files are a line each; a value is never larger.
constexpr std::size_t kMaxValueBytes = 4096;

}  // namespace

Result<std::string> read_system_value(std::string_view name) {
  auto row = std::ranges::find(kProcValues, name, &ProcValue::name);
  if (row == kProcValues.end()) return fail("no system value " + std::string(name));
  auto value = read_file_capped(row->path, kMaxValueBytes);
  if (!value) return fail("cannot read system value " + std::string(name) + ": " +
                          value.error().message);
  // The file ends its line; the kernel's value does not.
  if (value->ends_with('\n')) value->pop_back();
  return value;
}

}  // namespace tarvexo::platform
