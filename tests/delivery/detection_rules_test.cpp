#include "delivery/detection_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/crypto.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::delivery {
namespace {

using inventory::InstalledApp;
using Kind = DetectionKind;

std::vector<InstalledApp> some_apps() {
  return {{"Firefox", "119.9.9", {}, {}}, {"Mozilla Firefox ESR", "120", {}, {}}, {"İstanbul Harita", {}, {}, {}}};
}

DetectionOutcome evaluate(const std::string& rule_json) {
  return evaluate_detection_rule(*json::parse(rule_json), some_apps);
}

TEST(DetectionRules, NothingToEvaluate) {
  EXPECT_EQ(evaluate_detection_rule(std::nullopt, some_apps).kind, Kind::NoRule);
  for (const char* rule : {"null", R"("file_exists")", "{}", R"({"type":"  "})", R"({"type":"None"})",
                           R"({"type":5})"}) {
    EXPECT_EQ(evaluate(rule).kind, Kind::NoRule) << rule;
  }
  EXPECT_EQ(evaluate(R"({"type":"file"})"), (DetectionOutcome{Kind::InvalidRule, "Desteklenmeyen tespit kuralı türü."}));
}

TEST(DetectionRules, InstalledApplications) {
  struct Case {
    std::string rule;
    DetectionOutcome expected;
  };
  const Case cases[] = {
      {R"({"type":"Installed_App","name_contains":"FIREFOX"})", {Kind::Detected, "Firefox (119.9.9)"}},
      {R"({"type":"installed_app","name_contains":"firefox","min_version":"120.0"})",
       {Kind::Detected, "Mozilla Firefox ESR (120)"}},
      {R"({"type":"installed_app","name_contains":" harita "})", {Kind::Detected, "İstanbul Harita (sürüm yok)"}},
      {R"({"type":"installed_app","name_contains":"Harita","min_version":"1"})",
       {Kind::NotDetected, "'Harita' kurulu yazılımlarda bulunamadı"}},
      {R"({"type":"installed_app","name_contains":"x"})",
       {Kind::InvalidRule, "Uygulama adı eşleşmesi 2 ile 120 karakter arasında olmalıdır."}},
      {R"({"type":"installed_app","name_contains":")" + std::string(121, 'a') + R"("})",
       {Kind::InvalidRule, "Uygulama adı eşleşmesi 2 ile 120 karakter arasında olmalıdır."}},
      {R"({"type":"installed_app","name_contains":"ğü"})", {Kind::NotDetected, "'ğü' kurulu yazılımlarda bulunamadı"}},
      {R"({"type":"installed_app","name_contains":"fire","min_version":"1\t2"})",
       {Kind::InvalidRule, "Geçersiz asgari sürüm kısıtı."}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.rule), c.expected) << c.rule;
}

TEST(DetectionRules, VersionOrder) {
  struct Case {
    const char* installed;
    const char* minimum;
    bool at_least;
  };
  const Case cases[] = {{"2", "2.0", true},          {"2.0.0", "2.0", true},  {"10.1", "2.0", true},
                        {"1.99", "2.0", false},      {"1.2-beta", "1.2", true}, {"1.2", "1.2.", true},
                        {"12rc3", "12", true},       {"beta", "0.1", false},  {"anything", " ", true},
                        {"99999999999999999999", "1", false}, {"119.9.9", "120.0", false}};
  for (const auto& c : cases) EXPECT_EQ(version_at_least(c.installed, c.minimum), c.at_least) << c.installed << " " << c.minimum;
}

TEST(DetectionRules, Files) {
  test::TempDir dir;
  test::write_text_file(dir / "app.bin", "content");
  const std::string file = (dir / "app.bin").string();
  const std::string digest = sha256_hex(std::string_view("content"));
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  struct Case {
    std::string rule;
    DetectionOutcome expected;
  };
  const auto rule = [](const std::string& path, const std::string& sha = "") {
    return R"({"type":"file_exists","path":")" + path + R"(","sha256":")" + sha + R"("})";
  };
  const Case cases[] = {
      {rule(file), {Kind::Detected, "Dosya doğrulandı"}},
      {rule(dir.path().string()), {Kind::Detected, "Dosya doğrulandı"}},
      {rule(dir.path().string(), digest), {Kind::NotDetected, "Hedef normal bir dosya değil"}},
      {rule(file, upper), {Kind::Detected, "Dosya doğrulandı"}},
      {rule((dir / "link" / "app.bin").string(), digest), {Kind::Detected, "Dosya doğrulandı"}},
      {rule(file, std::string(64, 'a')), {Kind::NotDetected, "Dosya SHA-256 eşleşmiyor"}},
      {rule(file, std::string(63, 'a')), {Kind::InvalidRule, "Geçersiz dosya SHA-256 doğrulama değeri."}},
      {rule(file + ".missing"), {Kind::NotDetected, "Dosya bulunamadı"}},
      {rule("relative/app"), {Kind::InvalidRule, "Geçersiz tespit dosya yolu."}},
      {rule(dir.path().string() + "/../x"), {Kind::InvalidRule, "Geçersiz tespit dosya yolu."}},
      {rule("/" + std::string(300, 'a')), {Kind::InvalidRule, "Geçersiz tespit dosya yolu."}},
      {rule("/a\\tb"), {Kind::InvalidRule, "Geçersiz tespit dosya yolu."}},
      {rule("/..hidden/none"), {Kind::NotDetected, "Dosya bulunamadı"}},
      {rule("C:\\\\Program Files\\\\App"), {Kind::NotDetected, "Dosya bulunamadı"}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.rule), c.expected) << c.rule;
}

TEST(DetectionRules, LargeFilesAreNotHashed) {
  test::TempDir dir;
  const auto path = dir / "big.bin";
  test::write_text_file(path, "");
  std::filesystem::resize_file(path, kMaxRuleHashedFileBytes + 1);
  const std::string rule = R"({"type":"file_exists","path":")" + path.string() + R"(","sha256":")" +
                           std::string(64, '0') + R"("})";
  EXPECT_EQ(evaluate(rule), (DetectionOutcome{Kind::NotDetected, "Dosya SHA-256 doğrulama sınırını (64 MB) aşıyor"}));
}

TEST(DetectionRules, WindowsOnlyRules) {
  struct Case {
    std::string rule;
    DetectionOutcome expected;
  };
  const Case cases[] = {
      {R"({"type":"registry_key","hive":"hklm","subkey":"Software\\Vendor"})",
       {Kind::NotDetected, "Kayıt defteri kuralı yalnızca Windows'ta geçerlidir"}},
      {R"({"type":"registry_key","hive":"HKCR","subkey":"Software"})",
       {Kind::InvalidRule, "Kayıt defteri kuralı için hive HKLM veya HKCU olmalıdır."}},
      {R"({"type":"registry_key","hive":"HKLM","subkey":"\\Software"})",
       {Kind::InvalidRule, "Geçersiz kayıt defteri alt anahtarı."}},
      {R"({"type":"registry_key","hive":"HKLM","subkey":"Software\\..\\Other"})",
       {Kind::InvalidRule, "Geçersiz kayıt defteri alt anahtarı."}},
      {R"({"type":"registry_key","hive":"HKLM","subkey":"Soft\"ware"})",
       {Kind::InvalidRule, "Geçersiz kayıt defteri alt anahtarı."}},
      {R"({"type":"registry_key","hive":"HKLM","subkey":"Software","value_name":")" + std::string(121, 'v') + R"("})",
       {Kind::InvalidRule, "Geçersiz kayıt defteri değer adı."}},
      {R"({"type":"registry_key","hive":"HKLM","subkey":"Software","expected_value":"a\u0001"})",
       {Kind::InvalidRule, "Geçersiz beklenen kayıt defteri değeri."}},
      {R"({"type":"msi_product_code","product_code":"{12345678-1234-1234-1234-123456789ABC}"})",
       {Kind::NotDetected, "MSI kuralı yalnızca Windows'ta geçerlidir"}},
      {R"({"type":"msi_product_code","product_code":"{12345678-1234-1234-1234-123456789ABG}"})",
       {Kind::InvalidRule, "Geçersiz MSI ProductCode GUID değeri."}},
      {R"({"type":"msi_product_code"})", {Kind::InvalidRule, "Geçersiz MSI ProductCode GUID değeri."}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.rule), c.expected) << c.rule;
}

}  // namespace
}  // namespace tarvexo::delivery
