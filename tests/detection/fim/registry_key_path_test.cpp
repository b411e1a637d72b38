// The form check of registry key paths.
#include <gtest/gtest.h>

#include <string>

#include "detection/fim/registry_key_path.hpp"

namespace tarvexo::detection::fim {
namespace {

TEST(RegistryKeyPath, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"hklm\\Software\\Vendor", true},
           {"HKEY_LOCAL_MACHINE\\SOFTWARE", true},
           {"HKLM\\Software:32", true},
           {"HKCU\\Software:BOTH", true},
           {"HKCU\\Software:both:32", true},  // one suffix removed, the other is key text
           {":32", false},
           {"HKLM\\:32", false},
           {"HKLM\\", false},
           {"HKLM\\\\\\", false},
           {"HKEY_USERS\\S-1-5-18", true},
           {"HKU\\x", true},
           {"HKU", false},
           {"HKLM\\Software\\..\\System", false},
           {"HKLM/Software", false},
           {"HKEY_CURRENT_CONFIG\\x", false},
           {"HKCR\\.txt", true},
           {"  HKLM\\" + std::string(235, 'a') + "  ", true},
           {"HKLM\\" + std::string(236, 'a'), false},
           {std::string("HKLM\\a\0b", 8), false},
           {"", false},
       }) {
    EXPECT_EQ(normalize_registry_key_path(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace tarvexo::detection::fim
