// Registry paths judged before the platform refuses.
#include <gtest/gtest.h>

#include <string>

#include "actions/registry_actions.hpp"

namespace tarvexo::actions {
namespace {

TEST(RegistryPaths, ParserTable) {
  using Hive = RegistryHive;
  struct Case {
    std::string path;
    std::variant<RegistryPath, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", std::string("Geçersiz Kayıt Defteri yolu.")},
      {"   ", std::string("Geçersiz Kayıt Defteri yolu.")},
      {"  //\\/  ", std::string("Geçersiz Kayıt Defteri kovanı.")},
      {" / \\ /", std::string("Bilinmeyen Kayıt Defteri kovanı: ")},
      {"HKLM\\" + std::string(508, 'a'), std::string("Geçersiz Kayıt Defteri yolu.")},
      {" HKLM\\" + std::string(507, 'a') + " ", RegistryPath{Hive::LocalMachine, std::string(507, 'a')}},
      {std::string("HKLM\\a\0b", 8), std::string("Geçersiz Kayıt Defteri yolu.")},
      {"HKLX\\Software", std::string("Bilinmeyen Kayıt Defteri kovanı: HKLX")},
      {" hkey_Local_Machine ", RegistryPath{Hive::LocalMachine, ""}},
      {"hklm/SYSTEM/CurrentControlSet//", RegistryPath{Hive::LocalMachine, "SYSTEM\\CurrentControlSet"}},
      {"\\\\ hkcu \\Software", RegistryPath{Hive::CurrentUser, "Software"}},
      {"HKCR\\x", RegistryPath{Hive::ClassesRoot, "x"}},
      {"HKEY_USERS\\S-1-5-18", RegistryPath{Hive::Users, "S-1-5-18"}},
      {"hkcc", RegistryPath{Hive::CurrentConfig, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_registry_path(c.path), c.expected) << c.path;
}

TEST(RegistryPaths, ProtectedTable) {
  using Hive = RegistryHive;
  struct Case {
    Hive hive;
    std::string subkey;
    bool is_protected;
  };
  for (const auto& c : std::vector<Case>{
           {Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Lsa\\Notify", true},
           {Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Lsa", true},
           {Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\LsaX", false},
           {Hive::LocalMachine, "SAMPLE", false},
           {Hive::LocalMachine, " \\Sam\\ ", true},
           {Hive::LocalMachine, "", false},
           {Hive::LocalMachine, "Software\\Microsoft\\Windows Defender\\Features", true},
           {Hive::CurrentUser, "Software\\TarVexo\\Settings", true},
           {Hive::CurrentUser, "SAM", false},
           {Hive::Users, "x\\mytarvexox", true},
       }) {
    EXPECT_EQ(is_protected_registry_path(c.hive, c.subkey), c.is_protected) << c.subkey;
  }
}

TEST(RegistryActions, AnswersInOrder) {
  EXPECT_EQ(backstage_reg_ls(json::Value{{"path", "HKLM\\SAM"}}),
            (ActionResult{false, "Windows Kayıt Defteri gezgini yalnızca Windows uç noktalarda desteklenir."}));
  struct Case {
    Payload payload;
    std::string set_message;
    std::string delete_message;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "Geçersiz Kayıt Defteri yolu.", "Geçersiz Kayıt Defteri yolu."},
           {json::Value{{"path", 5}}, "Geçersiz Kayıt Defteri yolu.", "Geçersiz Kayıt Defteri yolu."},
           {json::Value{{"path", "HKLX\\a"}}, "Bilinmeyen Kayıt Defteri kovanı: HKLX",
            "Bilinmeyen Kayıt Defteri kovanı: HKLX"},
           {json::Value{{"path", "hklm/SYSTEM/CurrentControlSet/Control/Lsa/Notify"}},
            "Korunan sistem veya Tarvexo Kayıt Defteri yolu düzenlenemez.",
            "Korunan sistem veya Tarvexo Kayıt Defteri yolu silinemez."},
           {json::Value{{"path", "HKLM\\SAMPLE"}},
            "Windows Kayıt Defteri düzenleme yalnızca Windows uç noktalarda desteklenir.",
            "Windows Kayıt Defteri silme yalnızca Windows uç noktalarda desteklenir."},
           {json::Value{{"path", "HKEY_LOCAL_MACHINE"}},
            "Windows Kayıt Defteri düzenleme yalnızca Windows uç noktalarda desteklenir.",
            "Windows Kayıt Defteri silme yalnızca Windows uç noktalarda desteklenir."},
       }) {
    EXPECT_EQ(backstage_reg_set(c.payload), (ActionResult{false, c.set_message}));
    EXPECT_EQ(backstage_reg_delete(c.payload), (ActionResult{false, c.delete_message}));
  }
}

}  // namespace
}  // namespace tarvexo::actions
