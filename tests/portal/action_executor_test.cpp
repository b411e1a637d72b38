// The dispatch of response actions: every name reaches its own body by its exact
// bytes, unknown names end in the quick fixes' refusal. System commands are recording
// fakes on a PATH that holds no real `shutdown`, `pmset` or `iptables`.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include "actions/file_actions.hpp"
#include "detection/ioc_hunt.hpp"
#include "detection/rootkit_check.hpp"
#include "dlp/dlp_test_service.hpp"
#include "host/action_payload.hpp"
#include "platform/system_root.hpp"
#include "portal/action_executor.hpp"
#include "portal/task_kinds.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::portal {
namespace {

namespace fs = std::filesystem;

const ActionResult kUnknown{false, "Bilinmeyen onarım komutu."};

// Every command the bodies may run is a recording fake; nothing else but the shells
// is on PATH. The system root, the agent's directories and TMPDIR are test
// directories, so bodies that later parts of the agent bring change nothing here.
class ActionExecutor : public ::testing::Test {
 protected:
  ActionExecutor() {
    for (const char* name : {"shutdown", "pmset", "iptables", "launchctl", "brew", "softwareupdate",
                             "journalctl", "resolvectl", "ip"}) {
      fakes_.add_recorder(name);
    }
    env_.set("PATH", fakes_.path().string() + ":/usr/bin:/bin")
        .set("TARVEXO_CONFIG_DIR", (home_ / "config").string())
        .set("TARVEXO_STATE_DIR", (home_ / "state").string())
        .set("HOME", home_.path().string())
        .set("TMPDIR", home_.path().string());
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::FakeCommandDir fakes_;
  test::CleanDirectoryEnv env_;
  // The session's DLP service the DLP kinds act on.
  boost::asio::io_context context_;
  std::shared_ptr<dlp::DlpService> dlp_ =
      test::make_test_dlp_service(context_.get_executor(), home_ / "config", root_.path());
};

// A row whose body another part of the agent owns expects no answer of its own here:
// only that it is not the unknown name's.
struct DispatchCase {
  std::string name;
  Payload payload;
  std::optional<ActionResult> expected;
};

TEST_F(ActionExecutor, EveryNameReachesItsOwnBody) {
  const json::Value empty = json::Value::object();
  // Refused by every account body before it touches an account.
  const json::Value bad_user{{"username", "-x"}};
  const std::vector<DispatchCase> cases = {
      {"block_ip", empty, ActionResult{false, "Geçersiz veya engellenemez IP adresi (loopback/geçersiz)."}},
      {"unblock_ip", empty, ActionResult{false, "Geçersiz veya engellenemez IP adresi (loopback/geçersiz)."}},
      {"ioc_hunt", empty, std::nullopt},
      {"rootkit_scan", empty, std::nullopt},
      {"snmp_poll", empty,
       ActionResult{false, R"({"error":"SNMP hedef adresi eksik.","status":"down","target_id":null})"}},
      {"apply_asr", json::Value{{"mode", "block"}}, std::nullopt},
      {"apply_baseline", std::nullopt, ActionResult{false, "Yapılandırma temeli yükü eksik."}},
      {"show_notice", json::Value::array(),
       ActionResult{false, R"({"state":"failed","sessions":0,"acked_sessions":0,"users":[],)"
                           R"("message":"Duyuru içeriği boş veya geçersiz."})"}},
      // An unreadable payload is refused before anything on the machine changes.
      {"dlp_enforce", json::Value("enabled"), ActionResult{false, "DLP politikası okunamadı."}},
      {"dlp_discovery_scan", empty, std::nullopt},
      {"run_script", std::nullopt, ActionResult{false, "Betik yükü eksik."}},
      {"backstage_cmd", empty, ActionResult{false, "Komut 1 ile 2000 karakter arasında olmalıdır."}},
      {"backstage_eventlog", empty, ActionResult{true, "(Tamamlandı)"}},
      {"service_action", empty, ActionResult{false, "Geçersiz servis adı veya eylem."}},
      {"winget_install", json::Value{{"package_id", "jq"}}, ActionResult{true, "(Tamamlandı)"}},
      {"winget_uninstall", json::Value{{"package_id", "x"}}, ActionResult{false, "Geçersiz paket kimliği (package_id)."}},
      {"winget_upgrade_all", empty, ActionResult{true, "(Tamamlandı)"}},
      {"windows_update_install", empty, ActionResult{true, "(Tamamlandı)"}},
      {"windows_update_scan", empty, ActionResult{true, R"({"total":0,"updates":[]})"}},
      {"windows_update_rollback", empty,
       ActionResult{false, "Windows KB geri alma yalnızca Windows cihazlarda desteklenir."}},
      {"uninstall_catalog_app", std::nullopt, ActionResult{false, "Uygulama kaldırma yükü eksik."}},
      {"install_sysmon", empty,
       ActionResult{true, "macOS sistemlerde Tarvexo yerleşik Unified Log ve BSM telemetrisini kullanır."}},
      {"prompt_reboot", empty, ActionResult{true, "15 dk sonra yeniden başlatma planlandı."}},
      {"cancel_reboot", empty, ActionResult{true, "Planlı yeniden başlatma iptal edildi."}},
      {"reboot_and_continue", empty, ActionResult{false, "Otomatik yeniden başlatma bu platformda desteklenmiyor."}},
      {"apply_power_plan", std::nullopt, ActionResult{false, "Güç planı yükü eksik."}},
      {"enable_local_user", bad_user, std::nullopt},
      {"disable_local_user", bad_user, std::nullopt},
      {"rotate_laps", bad_user, std::nullopt},
      {"ad_unlock_user", bad_user, std::nullopt},
      {"ad_disable_user", bad_user, std::nullopt},
      {"ad_reset_password", empty, ActionResult{false, "AD parola sıfırlama Windows PowerShell AD modülü gerektirir."}},
      {"enable_tamper_protection", empty, std::nullopt},
      {"escrow_bitlocker", empty, std::nullopt},
      {"wake_on_lan", std::nullopt, ActionResult{false, "Wake-on-LAN yükü eksik."}},
      {"open_rdp_port", empty, ActionResult{true, "3389 engeli kaldırıldı."}},
      {"close_rdp_port", empty, ActionResult{true, "3389 dış bağlantılara kapatıldı."}},
      {"backstage_reg_ls", empty,
       ActionResult{false, "Windows Kayıt Defteri gezgini yalnızca Windows uç noktalarda desteklenir."}},
      {"backstage_reg_set", empty, ActionResult{false, "Geçersiz Kayıt Defteri yolu."}},
      {"backstage_reg_delete", json::Value{{"path", "HKLM\\SAM"}},
       ActionResult{false, "Korunan sistem veya Tarvexo Kayıt Defteri yolu silinemez."}},
      {"backstage_ls", empty, std::nullopt},
      {"backstage_file_read", empty, std::nullopt},
      {"backstage_file_delete", empty, std::nullopt},
      {"quarantine_file", empty, std::nullopt},
      {"restore_quarantine", empty, std::nullopt},
      {"kill_process", json::Value{{"pid", 0}}, ActionResult{false, "Geçerli bir süreç kimliği (PID) belirtilmedi."}},
      {"backstage_procs", empty, std::nullopt},
      {"backstage_services", empty, std::nullopt},
      {"flush_dns", empty, std::nullopt},
      {"net_reset", empty, ActionResult{true, "Ağ önbelleği yenilendi."}},
      {"fix_proxy", empty, ActionResult{false, "Proxy sıfırlama yalnızca Windows'ta desteklenir."}},
      {"start_sql", empty, ActionResult{false, "SQL Server başlatma yalnızca Windows'ta desteklenir."}},
      {"clean_temp", empty, std::nullopt},
      {"reset_shares", empty, ActionResult{false, "Ağ paylaşımı sıfırlama yalnızca Windows'ta desteklenir."}},
      {"event_errors", empty, std::nullopt},
      {"net_guard_arm", empty, std::nullopt},
      {"restart_spooler", empty, ActionResult{false, "Yazıcı kuyruğu sıfırlama yalnızca Windows'ta desteklenir."}},
      {"restart_explorer", empty, ActionResult{false, "Explorer yenileme yalnızca Windows'ta desteklenir."}},
      {"net_guard_confirm", empty, std::nullopt},
      {"net_guard_restore", empty, std::nullopt},
  };
  // lan_discover reads the kernel's table, whatever it holds here.
  ASSERT_EQ(cases.size() + 1, 61u);
  std::set<std::string> names;
  for (const auto& c : cases) {
    names.insert(c.name);
    const ActionResult result = run_session_response_action(c.name, c.payload, *dlp_);
    if (c.expected) {
      EXPECT_EQ(result, *c.expected) << c.name;
    } else {
      EXPECT_NE(result, kUnknown) << c.name;
    }
  }
  EXPECT_EQ(names.size(), cases.size());
  EXPECT_NE(run_response_action("lan_discover", std::nullopt), kUnknown);

  // Each command ran once, with the arguments its body gives it.
  EXPECT_EQ(fakes_.recorded_calls("brew"), (std::vector<std::string>{"[install][jq]"}));
  EXPECT_EQ(fakes_.recorded_calls("shutdown"),
            (std::vector<std::string>{
                "[-r][+15][Yönetici sistem güncellemeleri sonrası yeniden başlatma planladı.]", "[-c]"}));
  EXPECT_EQ(fakes_.recorded_calls("iptables"),
            (std::vector<std::string>{"[-D][INPUT][!][-s][127.0.0.1/8][-p][tcp][--dport][3389][-j][DROP]",
                                      "[-I][INPUT][!][-s][127.0.0.1/8][-p][tcp][--dport][3389][-j][DROP]"}));
  EXPECT_EQ(fakes_.recorded_calls("journalctl"),
            (std::vector<std::string>{"[-p][warning][-n][25][--no-pager]", "[-p][err][-n][5][--no-pager]"}));
  EXPECT_EQ(fakes_.recorded_calls("resolvectl"), (std::vector<std::string>{"[flush-caches]"}));
  EXPECT_EQ(fakes_.recorded_calls("softwareupdate"),
            (std::vector<std::string>{"[-i][-a]", "[-i][-a]", "[-l][--no-scan]"}));
  EXPECT_TRUE(fakes_.recorded_calls("pmset").empty());
  EXPECT_TRUE(fakes_.recorded_calls("launchctl").empty());
}

// The payload's values reach a body another area owns as they would a direct call.
TEST_F(ActionExecutor, BodiesAnswerAsWhenCalledDirectly) {
  const fs::path dir = home_ / "listed";
  test::write_text_file(dir / "a.txt", "text");
  EXPECT_EQ(run_response_action("backstage_ls", json::Value{{"path", dir.string()}}),
            actions::list_directory_action(dir.string()));
  EXPECT_EQ(run_response_action("backstage_file_read", json::Value{{"path", (dir / "a.txt").string()}}),
            (ActionResult{true, "text"}));
  // Without a payload the explorer lists the root.
  const ActionResult root = run_response_action("backstage_ls", std::nullopt);
  ASSERT_TRUE(root.ok) << root.message;
  EXPECT_EQ(json::parse(root.message).value_or(json::Value())["path"], "/");

  test::write_text_file(platform::system_path("/Library/LaunchDaemons") / "evil.plist", "DYLD_INSERT_LIBRARIES");
  const ActionResult scanned = detection::run_rootkit_scan();
  EXPECT_TRUE(scanned.message.starts_with(R"({"clean":false,"count":1,)")) << scanned.message;
  EXPECT_EQ(run_response_action("rootkit_scan", std::nullopt), scanned);

  for (const json::Value& payload : {json::Value{{"ioc_type", "path"}, {"ioc_value", dir.string()}},
                                     json::Value{{"ioc_value", ""}},
                                     json::Value{{"ioc_type", "mutex"}, {"ioc_value", "x"}}}) {
    EXPECT_EQ(run_response_action("ioc_hunt", payload), detection::run_ioc_hunt(payload)) << payload.dump();
  }
}

TEST_F(ActionExecutor, NamesOutsideBothTablesAreUnknown) {
  for (const char* name : {"BLOCK_IP", "Run_script", "gpupdate", "winget_list_upgrades", "sfc_verify",
                           "enable_firewall", "defender_quick_scan", "isolate_network", "unisolate_network",
                           "", "block_ip ", "net_guard_restor", "FLUSH_DNS"}) {
    EXPECT_EQ(run_response_action(name, json::Value{{"ip", "10.0.0.1"}}), kUnknown) << name;
  }
}

TEST_F(ActionExecutor, TheExecutorsNamesAreAllTaskKinds) {
  const auto names = response_action_names();
  EXPECT_EQ(names.size(), 49u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (std::string_view name : names) {
    const KnownTaskKind* kind = find_task_kind(name);
    ASSERT_NE(kind, nullptr) << name;
    EXPECT_TRUE(kind->body != nullptr || kind->dlp_body != nullptr) << name;
  }
  // The DLP kinds act on a session's service; the executor without one says so.
  for (std::string_view name : {"dlp_enforce", "dlp_discovery_scan"}) {
    EXPECT_NE(find_task_kind(name)->dlp_body, nullptr) << name;
    EXPECT_EQ(run_response_action(std::string(name), std::nullopt),
              (ActionResult{false, std::string(kNoDlpService)}))
        << name;
  }
  // The quick fixes that are task kinds: rows without a body that refer to the quick
  // fix itself; the other seven are reached only by name.
  std::set<std::string_view> quick_fix_kinds;
  for (const actions::QuickFix& fix : actions::kQuickFixes) {
    const KnownTaskKind* kind = find_task_kind(fix.name);
    if (kind == nullptr) continue;
    quick_fix_kinds.insert(fix.name);
    EXPECT_EQ(kind->body, nullptr) << fix.name;
    ASSERT_NE(kind->quick_fix, nullptr) << fix.name;
    EXPECT_EQ(kind->quick_fix->run, fix.run) << fix.name;
  }
  EXPECT_EQ(quick_fix_kinds, (std::set<std::string_view>{"flush_dns", "net_reset", "clean_temp", "event_errors",
                                                         "restart_spooler"}));
  for (const KnownTaskKind& kind : known_task_kinds()) {
    if (kind.quick_fix != nullptr) EXPECT_EQ(kind.kind, kind.quick_fix->name);
  }
}

TEST_F(ActionExecutor, AnAbsentPayloadDiffersFromNull) {
  EXPECT_EQ(run_response_action("run_script", std::nullopt), (ActionResult{false, "Betik yükü eksik."}));
  EXPECT_EQ(run_response_action("run_script", json::Value(nullptr)),
            (ActionResult{false, "Desteklenmeyen betik kabuğu (powershell veya bash olmalı)."}));
}

TEST_F(ActionExecutor, CatalogueUninstallOfAWingetEntryIsTheWingetUninstall) {
  for (const json::Value& payload :
       {json::Value{{"installer_type", " WinGet "}, {"package_id", "wget"}},
        json::Value{{"installer_type", "winget"}, {"package_id", "-rf"}},
        json::Value{{"installer_type", "winget"}}}) {
    auto via_catalogue = run_response_action("uninstall_catalog_app", payload);
    auto direct = run_response_action("winget_uninstall", payload);
    EXPECT_EQ(via_catalogue, direct) << payload.dump();
  }
  EXPECT_EQ(fakes_.recorded_calls("brew"), (std::vector<std::string>{"[uninstall][wget]", "[uninstall][wget]"}));
}

}  // namespace
}  // namespace tarvexo::portal
