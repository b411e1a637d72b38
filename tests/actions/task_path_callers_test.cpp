// Every task that deletes, quarantines, restores or manages a file decides on a path
// by the same check, whatever spelling of the path it is given. The targets do not
// exist and lie where nothing can be created, so a guard that let one through would
// fail the test without changing the machine.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "actions/file_actions.hpp"
#include "detection/quarantine_store.hpp"
#include "host/managed_file_path.hpp"
#include "foundation/json.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

// Spellings of a critical target; `relative` ones name it from the working
// directory "/" the way launchd starts the agent.
struct Spelling {
  std::string_view path;
  bool relative;
  bool has_dot_step;
};
constexpr std::array<Spelling, 9> kSpellings{{
    {"/proc/no-such-probe/f", false, false},
    {"//proc/no-such-probe/f", false, false},
    {"/./proc/no-such-probe/f", false, true},
    {"/proc//no-such-probe/./f", false, true},
    {"///sys/./no-such-probe/f", false, true},
    {"proc/no-such-probe/f", true, false},
    {"./proc/no-such-probe/f", true, true},
    {"//PROC/no-such-probe/f", false, false},
    {" //sys/no-such-probe/f ", false, false},
}};

TEST(TaskPathCallers, DeleteRefusesEverySpelling) {
  for (const Spelling& s : kSpellings) {
    const ActionResult result = delete_file_action(std::string(s.path));
    EXPECT_EQ(result, refused(s.relative ? "Geçersiz veya güvensiz dosya yolu."
                                         : "Kritik işletim sistemi veya Tarvexo sistem dosyası silinemez."))
        << s.path;
  }
}

TEST(TaskPathCallers, QuarantineRefusesEverySpelling) {
  test::TempDir store("store-");
  for (const Spelling& s : kSpellings) {
    const ActionResult result = detection::quarantine_file_to_store(store.path(), s.path);
    EXPECT_EQ(result, refused(s.relative
                                  ? "Geçersiz veya güvensiz dosya yolu."
                                  : "Kritik işletim sistemi veya Tarvexo sistem dosyası karantinaya alınamaz."))
        << s.path;
  }
}

TEST(TaskPathCallers, RestoreRefusesARecordNamingAnySpellingAndKeepsTheStore) {
  test::TempDir store("store-");
  const std::string digest(64, 'd');
  for (const Spelling& s : kSpellings) {
    const detection::QuarantineRecord record{.original_path = std::string(s.path), .sha256 = digest};
    test::write_text_file(store / (digest + ".json"), json::write_compact(record));
    test::write_text_file(store / (digest + ".qbin"), "stored");
    EXPECT_EQ(detection::restore_from_store(store.path(), digest),
              refused("Karantina geri yükleme hedef yolu güvenli değil."))
        << s.path;
    EXPECT_EQ(test::read_text_file(store / (digest + ".qbin")), "stored");
    EXPECT_TRUE(fs::exists(store / (digest + ".json")));
  }
}

TEST(TaskPathCallers, ManagedFilesRefuseRelativeAndDotSpellings) {
  for (const Spelling& s : kSpellings) {
    auto checked = validate_managed_file_path(s.path);
    const bool refused_expected = s.relative || s.has_dot_step;
    EXPECT_EQ(!checked, refused_expected) << s.path;
    if (!checked && !s.relative) {
      EXPECT_EQ(checked.error().message, "Dosya yolu mutlak olmalı ve '.' veya '..' içermemelidir.") << s.path;
    }
  }
}

}  // namespace
}  // namespace tarvexo::actions
