// Configuration baselines: payload reading, the validated kinds, managed files on a
// temporary tree (with links planted where an attacker would put them) and the size
// ladder of the report.
#include "inventory/baseline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "foundation/text.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::inventory {
namespace {

namespace fs = std::filesystem;
using json::Value;

Value managed(const fs::path& path, Value extra = Value::object()) {
  Value item = {{"kind", "managed_file"}, {"path", path.string()}};
  item.update(extra);
  return item;
}

Value payload_of(std::vector<Value> items, std::string_view mode = "audit") {
  return Value{{"baseline_id", 7}, {"mode", mode}, {"items", items}};
}

struct Run {
  bool ok = false;
  Value report;
};

Run run(const Value& payload) {
  auto result = evaluate_baseline(payload);
  auto report = json::parse(result.message);
  EXPECT_TRUE(report.has_value()) << result.message;
  return Run{result.ok, report ? *report : Value()};
}

Value only_item(const Value& payload) { return run(payload).report["items"][0]; }

TEST(BaselinePayload, RefusalsEndTheActionWithTheirText) {
  struct Case {
    std::optional<Value> payload;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {std::nullopt, "Yapılandırma temeli yükü eksik."},
      {Value("text"), "Yapılandırma temeli yükü geçersiz: "},
      {Value{{"baseline_id", "7"}, {"items", {Value::object()}}}, "Yapılandırma temeli yükü geçersiz: "},
      {Value{{"baseline_id", -1}, {"items", {Value::object()}}}, "Yapılandırma temeli yükü geçersiz: "},
      {Value{{"mode", 3}, {"items", {Value::object()}}}, "Yapılandırma temeli yükü geçersiz: "},
      {Value{{"items", "x"}}, "Yapılandırma temeli yükü geçersiz: "},
      {Value{{"mode", "enforce"}, {"items", {Value::object()}}},
       "Temel modu yalnızca audit veya remediate olabilir."},
      {Value{{"items", Value::array()}}, "Yapılandırma temeli 1..25 kural içermelidir."},
      {payload_of(std::vector<Value>(26, Value::object())), "Yapılandırma temeli 1..25 kural içermelidir."},
  };
  for (const auto& c : cases) {
    auto result = evaluate_baseline(c.payload);
    EXPECT_FALSE(result.ok);
    if (c.expected_prefix.ends_with(": ")) {
      // The reader's own description follows.
      EXPECT_TRUE(result.message.starts_with(c.expected_prefix)) << result.message;
      EXPECT_GT(result.message.size(), c.expected_prefix.size());
    } else {
      EXPECT_EQ(result.message, c.expected_prefix);
    }
  }
}

TEST(BaselinePayload, DefaultsIdsAndModes) {
  auto [ok, report] =
      run(Value{{"mode", " ReMediate "}, {"items", std::vector<Value>(25, Value{{"kind", "x"}})}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(report["baseline_id"], 0);
  EXPECT_EQ(report["total"], 25);
  EXPECT_EQ(report["failed"], 25);
  EXPECT_EQ(report["items"][2]["id"], "item-3");
  EXPECT_EQ(report["items"][2]["kind"], "x");
  EXPECT_EQ(report["items"][2]["detail"], "Desteklenmeyen kural türü.");

  const std::string long_id(60, 'a');
  Value item = only_item(payload_of({Value{{"id", "  " + long_id}, {"kind", 5}}}));
  EXPECT_EQ(item["id"], std::string(47, 'a') + "…");
  EXPECT_EQ(item["kind"], "unknown");
}

TEST(BaselinePayload, DetailsAreCleanedAndCut) {
  EXPECT_EQ(clean_report_text(" a\tb\x01\n ", 10), "a b");
  EXPECT_EQ(clean_report_text("çççççç", 4), "ççç…");
  EXPECT_EQ(clean_report_text("çççç", 4), "çççç");
  EXPECT_TRUE(is_sha256_hex(" " + std::string(64, 'F') + " "));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(BaselineKinds, ValidatedKindsAnswerWithTheirTexts) {
  const Value reg = {{"kind", "registry_value"},
                     {"hive", "hklm"},
                     {"subkey", "Software\\Policies\\X {1}"},
                     {"value_name", "Enabled"},
                     {"value_type", "reg_dword"},
                     {"desired_value", 1}};
  auto with = [](Value base, std::string_view key, Value value) {
    base[std::string(key)] = std::move(value);
    return base;
  };
  struct Case {
    Value item;
    std::string status;
    std::string detail;
  };
  const Case cases[] = {
      {reg, "unsupported", "Kayıt defteri kuralı yalnızca Windows cihazlarda desteklenir."},
      {with(reg, "hive", "HKU"), "failed", "Geçersiz kayıt defteri kuralı parametreleri."},
      {with(reg, "subkey", "\\Software"), "failed", "Geçersiz kayıt defteri kuralı parametreleri."},
      {with(reg, "subkey", "a..b"), "failed", "Geçersiz kayıt defteri kuralı parametreleri."},
      {with(reg, "value_name", "-x"), "failed", "Geçersiz kayıt defteri kuralı parametreleri."},
      {with(reg, "value_type", "REG_BINARY"), "failed", "Geçersiz kayıt defteri kuralı parametreleri."},
      {with(reg, "desired_value", true), "failed", "desired_value eksik veya geçersiz türde."},
      {with(reg, "desired_value", "1\n2"), "failed", "desired_value kontrol karakteri içeremez."},
      {with(reg, "desired_value", "+4294967295"), "unsupported",
       "Kayıt defteri kuralı yalnızca Windows cihazlarda desteklenir."},
      {with(reg, "desired_value", 4294967296), "failed", "REG_DWORD değeri 0..4294967295 tamsayı olmalıdır."},
      {with(reg, "desired_value", -1), "failed", "REG_DWORD değeri 0..4294967295 tamsayı olmalıdır."},
      {with(with(reg, "value_type", "REG_SZ"), "desired_value", std::string(257, 'x')), "failed",
       "REG_SZ değeri en fazla 256 bayt olabilir."},
      {Value{{"kind", "service_state"}, {"service_name", "sshd"}, {"desired_state", "Running"}},
       "unsupported", "Servis durumu denetimi bu işletim sisteminde desteklenmiyor."},
      {Value{{"kind", "service_state"}, {"service_name", "TarvexoHelper"}, {"desired_state", "running"}},
       "failed", "Geçersiz servis kuralı veya korumalı Tarvexo servisi."},
      {Value{{"kind", "service_state"},
             {"service_name", "sshd"},
             {"desired_state", "running"},
             {"desired_startup", "boot"}},
       "failed", "Geçersiz servis kuralı veya korumalı Tarvexo servisi."},
      {Value{{"kind", "local_admins"}, {"allowed_members", {"CORP\\Alice", "bob@corp"}}}, "unsupported",
       "Yerel yönetici grubu denetimi bu platformda desteklenmiyor."},
      {Value{{"kind", "local_admins"}}, "failed", "allowed_members listesi zorunludur."},
      {Value{{"kind", "local_admins"}, {"allowed_members", Value::array()}}, "failed",
       "allowed_members 1..50 adet geçerli hesap içermelidir."},
      {Value{{"kind", "local_admins"}, {"allowed_members", {1}}}, "failed",
       "İzinli yönetici listesi geçersiz öğe içeriyor."},
      {Value{{"kind", "local_admins"}, {"allowed_members", {" bad;name "}}}, "failed",
       "Geçersiz yönetici hesap adı: bad;name"},
  };
  for (const auto& c : cases) {
    Value item = only_item(payload_of({c.item}));
    EXPECT_EQ(item["status"], c.status) << c.item.dump();
    EXPECT_EQ(item["detail"], c.detail) << c.item.dump();
  }
}

class ManagedFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "etc" / "app.conf";
};

TEST_F(ManagedFile, RuleChecks) {
  struct Case {
    Value extra;
    std::string detail;
  };
  const Case cases[] = {
      {Value{{"desired_state", ""}}, "desired_state yalnızca present veya absent olabilir."},
      {Value{{"content", std::string(16385, 'x')}}, "Yönetilen dosya içeriği en fazla 16 KB olabilir."},
      {Value{{"sha256", "abc"}}, "sha256 64 karakterlik geçerli hex özet olmalıdır."},
      {Value{{"content", "a"}, {"sha256", std::string(64, '0')}},
       "Tanımlı içerik ile beklenen SHA-256 uyuşmuyor."},
  };
  for (const auto& c : cases) {
    Value item = only_item(payload_of({managed(file, c.extra)}, "remediate"));
    EXPECT_EQ(item["status"], "failed");
    EXPECT_EQ(item["detail"], c.detail);
  }
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_EQ(only_item(payload_of({managed("relative/x")}))["detail"],
            "Yönetilen dosya yolu mutlak (C:\\... veya /...) olmalıdır.");
}

TEST_F(ManagedFile, PresentRulesRepairAndVerify) {
  const std::string content(16384, 'c');
  const std::string upper = ascii_uppercase(sha256_hex(content));
  // Audit of a missing file drifts, remediate writes it with its parents.
  EXPECT_EQ(only_item(payload_of({managed(file, {{"content", content}})}))["status"], "drifted");
  Value repaired = only_item(payload_of({managed(file, {{"content", content}})}, "remediate"));
  EXPECT_EQ(repaired["status"], "remediated");
  EXPECT_EQ(repaired["detail"], "Dosya beklenen içerikle oluşturuldu/güncellendi.");
  EXPECT_EQ(test::read_text_file(file), content);
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file) << "no temporary file stays";

  Value verified = only_item(payload_of({managed(file, {{"sha256", upper}})}));
  EXPECT_EQ(verified["status"], "compliant");
  EXPECT_EQ(verified["detail"], "Dosya mevcut ve SHA-256 doğrulandı.");

  test::write_text_file(file, "changed");
  EXPECT_EQ(only_item(payload_of({managed(file, {{"sha256", upper}})}, "remediate"))["detail"],
            "İçerik tanımlı olmadığı için otomatik onarım yapılamadı.");
  // The item's own mode wins over the payload's.
  Value item_mode = only_item(payload_of({managed(file, {{"content", content}, {"mode", "remediate"}})}));
  EXPECT_EQ(item_mode["status"], "remediated");
  EXPECT_EQ(only_item(payload_of({managed(file, {{"mode", "fix"}})}))["detail"], "Dosya mevcut (uyumlu).");
}

TEST_F(ManagedFile, AbsentRules) {
  test::write_text_file(file, "x");
  EXPECT_EQ(only_item(payload_of({managed(file, {{"desired_state", "ABSENT"}})}))["status"], "drifted");
  Value removed = only_item(payload_of({managed(file, {{"desired_state", "absent"}})}, "remediate"));
  EXPECT_EQ(removed["detail"], "İstenmeyen dosya kaldırıldı.");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(only_item(payload_of({managed(file, {{"desired_state", "absent"}})}))["detail"],
            "Dosya mevcut değil (uyumlu).");
  for (std::string_view mode : {"audit", "remediate"}) {
    Value folder = only_item(payload_of({managed(file.parent_path(), {{"desired_state", "absent"}})}, mode));
    EXPECT_EQ(folder["detail"], "Güvenlik gereği dizin veya sembolik bağlantı silinemez.");
  }
}

TEST_F(ManagedFile, SpecialFilesFailInsteadOfHanging) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  for (std::string_view state : {"present", "absent"}) {
    Value item = only_item(payload_of(
        {managed(file, {{"desired_state", state}, {"sha256", std::string(64, 'a')}})}, "remediate"));
    EXPECT_EQ(item["status"], "failed");
    EXPECT_EQ(item["detail"], "Yönetilen yol normal bir dosya değil (FIFO, soket veya aygıt).");
  }
  EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(ManagedFile, LinksChangeNothingOutside) {
  test::TempDir outside;
  const fs::path victim = outside / "victim";
  test::write_text_file(victim, "keep");
  // A link in the parent chain: the path check refuses it before anything happens.
  fs::create_directory_symlink(outside.path(), dir / "linked");
  Value chain =
      only_item(payload_of({managed(dir / "linked" / "victim", {{"content", "evil"}})}, "remediate"));
  EXPECT_EQ(chain["status"], "failed");
  EXPECT_EQ(chain["detail"], "Yol üzerinde sembolik bağlantı / reparse point reddedildi.");
  // The writer refuses one on its own as well, before creating anything.
  auto direct = write_managed_file((dir / "linked" / "new" / "file").string(), "evil");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "Hedef yol üzerinde sembolik bağlantı / reparse point tespit edildi.");
  EXPECT_FALSE(fs::exists(outside / "new"));
  // A link planted at the old predictable temporary name is never written through.
  fs::create_directories(file.parent_path());
  const std::string old_temp = ".app.conf.tarvexo-" + std::to_string(::getpid()) + ".tmp";
  fs::create_symlink(victim, file.parent_path() / old_temp);
  EXPECT_EQ(only_item(payload_of({managed(file, {{"content", "new"}})}, "remediate"))["status"],
            "remediated");
  EXPECT_EQ(test::read_text_file(victim), "keep");
  EXPECT_EQ(test::read_text_file(file), "new");
}

TEST(BaselineReport, LongDetailsShrinkToTheCapWhileCountsCoverAll) {
  auto admins = [](std::size_t count) {
    return std::vector<Value>(count, Value{{"id", std::string(60, 'i')},
                                           {"kind", "local_admins"},
                                           {"allowed_members", {std::string(80, 'a') + ";"}}});
  };
  auto fits = [](const Value& report) {
    return json::dump_compact(json::to_ordered(report)).size() <= kMaxBaselineReportBytes;
  };
  // 20 items fit once their details are cut to 40 characters.
  auto [ok, cut] = run(payload_of(admins(20)));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(fits(cut));
  ASSERT_EQ(cut["items"].size(), 20u);
  EXPECT_EQ(count_scalars(cut["items"][0]["detail"].get<std::string>()), 40u);
  // 25 need the details emptied.
  auto [ok25, emptied] = run(payload_of(admins(25)));
  EXPECT_TRUE(fits(emptied));
  ASSERT_EQ(emptied["items"].size(), 25u);
  EXPECT_EQ(emptied["items"][24]["detail"], "");
  // Long kind names leave no choice but to drop items from the end.
  auto [ok_kinds, dropped] = run(payload_of(std::vector<Value>(25, Value{{"kind", std::string(300, 'k')}})));
  EXPECT_TRUE(fits(dropped));
  EXPECT_LT(dropped["items"].size(), 25u);
  EXPECT_GT(dropped["items"].size(), 0u);
  EXPECT_EQ(dropped["items"].back()["id"], "item-" + std::to_string(dropped["items"].size()));
  EXPECT_EQ(dropped["total"], 25);
  EXPECT_EQ(dropped["failed"], 25);
}

TEST(BaselineReport, DriftedOnlyIsOkButNotCompliant) {
  test::TempDir dir;
  auto result = evaluate_baseline(payload_of({managed(dir / "missing", {{"content", "x"}})}));
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.message.starts_with(
      R"({"baseline_id":7,"compliant":false,"total":1,"passed":0,"drifted":1,"remediated":0,"failed":0,"unsupported":0,"items":[{"id":"item-1","kind":"managed_file","status":"drifted","detail":)"))
      << result.message;
}

}  // namespace
}  // namespace tarvexo::inventory
