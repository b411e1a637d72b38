// The path rules of files an operator names, first failing rule first.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/managed_file_path.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ManagedFilePath, RulesInOrder) {
  struct Case {
    std::string path;
    std::string expected;  // the trimmed path, or the error
  };
  const Case cases[] = {
      {"  /Users/a/config.plist \n", "/Users/a/config.plist"},
      {"/" + std::string(259, 'a'), "/" + std::string(259, 'a')},
      // Characters, not bytes: 259 two-byte letters pass.
      {"/" + repeat("ç", 259), "/" + repeat("ç", 259)},
      {"/" + std::string(260, 'a'), "Dosya yolu 1..260 karakter olmalıdır."},
      {"   ", "Dosya yolu 1..260 karakter olmalıdır."},
      {"/a/../b", "Dosya yolunda geçersiz karakter veya üst dizin geçişi (..) var."},
      {"/a/b..c", "Dosya yolunda geçersiz karakter veya üst dizin geçişi (..) var."},
      {std::string("/a\0b", 4), "Dosya yolunda geçersiz karakter veya üst dizin geçişi (..) var."},
      {"/a\rb", "Dosya yolunda geçersiz karakter veya üst dizin geçişi (..) var."},
      {"relative/path", "Yönetilen dosya yolu mutlak (C:\\... veya /...) olmalıdır."},
      {"C:\\Windows\\x", "Dosya yolu mutlak olmalı ve '.' veya '..' içermemelidir."},
      {"c:/x", "Dosya yolu mutlak olmalı ve '.' veya '..' içermemelidir."},
  };
  for (const auto& c : cases) {
    auto checked = validate_managed_file_path(c.path);
    EXPECT_EQ(checked ? *checked : checked.error().message, c.expected) << c.path;
  }
}

TEST(ManagedFilePath, LinksOnThePathAreRefused) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_TRUE(validate_managed_file_path((dir / "real" / "missing" / "f").string()));
  auto linked = validate_managed_file_path((dir / "linked" / "f").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Yol üzerinde sembolik bağlantı / reparse point reddedildi.");
}

}  // namespace
}  // namespace tarvexo
