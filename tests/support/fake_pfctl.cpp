#include "support/fake_pfctl.hpp"

#include "support/temp_dir.hpp"

namespace tarvexo::test {
namespace fs = std::filesystem;

FakePfctl::FakePfctl(FakeCommandDir& dir) : dir_(dir) {
  const std::string base = (dir.path() / "pfctl").string();
  // The table call is "-a <anchor> -t <table> -T add|delete <address>". Each record
  // line is written with one append, so calls that overlap never mix their lines.
  dir.add("pfctl", "base='" + base + "'\n" +
                       "line=''\n"
                       "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
                       "printf '%s\\n' \"$line\" >> \"$base.calls\"\n"
                       "status=$(cat \"$base.status\" 2>/dev/null || echo 0)\n"
                       "[ \"$status\" = 0 ] || exit \"$status\"\n"
                       "if [ \"$5\" = -T ]; then\n"
                       "  touch \"$base.table\"\n"
                       "  grep -vxF -- \"$7\" \"$base.table\" > \"$base.table.new\"\n"
                       "  [ \"$6\" = add ] && printf '%s\\n' \"$7\" >> \"$base.table.new\"\n"
                       "  mv \"$base.table.new\" \"$base.table\"\n"
                       "fi\n"
                       "exit 0");
}

void FakePfctl::set_exit_status(int status) const {
  write_text_file(dir_.path() / "pfctl.status", std::to_string(status) + "\n");
}

std::vector<std::string> FakePfctl::calls() const { return dir_.recorded_calls("pfctl"); }

std::set<std::string> FakePfctl::table() const {
  std::set<std::string> addresses;
  const fs::path file = dir_.path() / "pfctl.table";
  if (!fs::exists(file)) return addresses;
  const std::string text = read_text_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) addresses.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return addresses;
}

}  // namespace tarvexo::test
