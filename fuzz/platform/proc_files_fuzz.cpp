// The process file system's texts as the system facility reads them: a process's
// stat (whose name any user picks, parentheses and blanks included), status, io and
// command line, and the machine's stat, meminfo, cpuinfo and mount table. The input
// is cut into those files at each "\xff\xfe"; they are written to a private tree and
// read back through the facility, twice, so the deltas run too.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/system_info.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFiles[] = {"42/stat", "42/status", "42/io",      "42/cmdline",
                                       "stat",    "meminfo",   "cpuinfo",    "self/mounts"};

const fs::path& tree() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "proc-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "42");
    fs::create_directories(fs::path(pattern) / "self");
    return fs::path(pattern);
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : kFiles) {
    const std::size_t cut = rest.find("\xff\xfe");
    write_file(tree() / name, rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 2);
  }
  platform::SystemInfo info = platform::make_system_info(tree());
  for (int round = 0; round < 2; ++round) {
    platform::refresh_processors(info);
    platform::refresh_memory(info);
    platform::refresh_processes(info);
    for (const auto& process : info.processes) (void)platform::program_name(process);
  }
  (void)platform::boot_time_secs(tree());
  (void)platform::list_volumes(tree());
  return 0;
}
