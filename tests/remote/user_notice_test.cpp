// User notices: the cleaning and reading rules, the card payload and output, and whole
// notices against fake card, launchctl and osascript programs under a temporary
// system root, with a virtual clock for the acknowledgement deadline.
#include "remote/user_notice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

TEST(NoticeText, Sanitizing) {
  struct Case {
    std::string text;
    std::size_t max;
    bool keep_newlines;
    std::string expected;
  };
  const Case cases[] = {
      {"a\r\nb\rc\nd", 100, true, "a\nb\nc\nd"},
      {"a\r\nb\rc", 100, false, "a b c"},
      {"a\tb", 10, false, "a b"},
      {std::string("a\0b\xC2\x85"
                   "c\x7F",
                   7),
       10, false, "abc"},
      {"  çok  ", 10, false, "çok"},
      {"abc   ", 4, false, "abc"},
      {"\x01\x02", 10, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_notice_text(c.text, c.max, c.keep_newlines), c.expected);
  // The count is taken before trimming.
  EXPECT_EQ(sanitize_notice_text(" " + std::string(2000, 'x'), kMaxNoticeBodyChars, true),
            std::string(1499, 'x'));
  EXPECT_EQ(count_scalars(sanitize_notice_text(std::string(2000, 'x'), kMaxNoticeBodyChars, true)), 1500u);
}

NoticeRequest read(Value payload) {
  if (!payload.contains("body")) payload["body"] = "Metin";
  auto request = read_notice_request(payload);
  EXPECT_TRUE(request.has_value()) << payload.dump();
  return request.value_or(NoticeRequest{});
}

std::string base64_of(std::size_t bytes) {
  const Bytes data(bytes, 0x89);
  return base64_encode(data, Base64Padding::required);
}

TEST(NoticeRequestReading, EmptyAndDefaults) {
  for (const std::optional<Value>& payload :
       {std::optional<Value>{}, std::optional<Value>{Value::array()},
        std::optional<Value>{Value{{"body", " \t\x01 "}, {"title", "T"}}}}) {
    EXPECT_FALSE(read_notice_request(payload).has_value());
  }
  NoticeRequest defaults = read(Value::object());
  EXPECT_EQ(defaults.title, "BT Bilgilendirme");
  EXPECT_EQ(defaults.brand_name, "Tarvexo");
  EXPECT_EQ(defaults.severity, NoticeSeverity::info);
  EXPECT_TRUE(defaults.require_ack);
  EXPECT_EQ(defaults.ack_timeout_secs, 600u);
  EXPECT_FALSE(defaults.expires_at);
  EXPECT_EQ(read({{"title", "\x01\x02"}}).title, "BT Bilgilendirme");
  EXPECT_EQ(read({{"title", "bir\nsatır"}}).title, "bir satır");
}

TEST(NoticeRequestReading, FieldRules) {
  EXPECT_EQ(read({{"brand_color", " #A0b1C2 "}}).brand_color, "#a0b1c2");
  for (std::string_view color : {"#a0b1c", "#a0b1c2d", "a0b1c2x", "a0b1c2", "#g0b1c2"}) {
    EXPECT_FALSE(read({{"brand_color", color}}).brand_color) << color;
  }
  EXPECT_EQ(read({{"brand_logo_png", " " + base64_of(8) + " "}}).brand_logo_png, base64_of(8));
  EXPECT_EQ(read({{"brand_logo_png", base64_of(24576)}}).brand_logo_png, base64_of(24576));
  EXPECT_FALSE(read({{"brand_logo_png", base64_of(7)}}).brand_logo_png);
  EXPECT_FALSE(read({{"brand_logo_png", base64_of(24577)}}).brand_logo_png);
  EXPECT_FALSE(read({{"brand_logo_png", base64_of(9).substr(0, 11)}}).brand_logo_png);

  NoticeRequest linked = read({{"action_url", " https://status.example/x "}});
  EXPECT_EQ(linked.action_url, "https://status.example/x");
  EXPECT_EQ(linked.action_label, "Durum Sayfasını Aç");
  EXPECT_EQ(read({{"action_url", "https://s.example"}, {"action_label", " Aç\n "}}).action_label, "Aç");
  for (std::string_view url : {"https://", "http://status.example", "https://a b", "https://a\x01",
                               "https://a\xC2\xA0"
                               "b"}) {
    NoticeRequest dropped = read({{"action_url", url}, {"action_label", "L"}});
    EXPECT_FALSE(dropped.action_url) << url;
    EXPECT_FALSE(dropped.action_label) << url;
  }
  EXPECT_FALSE(read({{"action_url", "https://" + std::string(493, 'a')}}).action_url);
  EXPECT_TRUE(read({{"action_url", "https://" + std::string(492, 'a')}}).action_url);

  EXPECT_EQ(read({{"severity", " WaRn "}}).severity, NoticeSeverity::warning);
  EXPECT_EQ(read({{"severity", "Urgent"}}).severity, NoticeSeverity::critical);
  EXPECT_EQ(read({{"severity", "3"}}).severity, NoticeSeverity::info);
  EXPECT_TRUE(read({{"require_ack", "false"}}).require_ack);
  EXPECT_FALSE(read({{"require_ack", false}}).require_ack);
  const std::pair<Value, std::uint32_t> timeouts[] = {{5, 30},    {99999, 3600}, {-1, 600},
                                                      {1.5, 600}, {"60", 600},   {120, 120}};
  for (const auto& [given, expected] : timeouts)
    EXPECT_EQ(read({{"ack_timeout_secs", given}}).ack_timeout_secs, expected);
  EXPECT_EQ(read({{"expires_at", -5}}).expires_at, -5);
  EXPECT_FALSE(read({{"expires_at", 1.5}}).expires_at);
  EXPECT_FALSE(read({{"expires_at", 18446744073709551615u}}).expires_at);
}

TEST(NoticeCard, PayloadScriptBodyAndOutput) {
  NoticeRequest request = read({{"title", "Güncelleme"},
                                {"body", "Lütfen\nyeniden başlatın"},
                                {"severity", "error"},
                                {"action_url", "https://s.example/x"},
                                {"ack_timeout_secs", 45},
                                {"expires_at", 5}});
  EXPECT_EQ(
      json::write_compact(build_notice_card_payload(request)),
      R"({"title":"Güncelleme","body":"Lütfen\nyeniden başlatın","brand_name":"Tarvexo","brand_color":null,)"
      R"("brand_logo_png":null,"severity":"critical","action_url":"https://s.example/x",)"
      R"("action_label":"Durum Sayfasını Aç","require_ack":true,"ack_timeout_secs":45})");
  EXPECT_EQ(notice_script_body(request), "Lütfen\nyeniden başlatın\n\nBilgi: https://s.example/x");
  EXPECT_EQ(notice_script_body(read({{"body", "b"}})), "b");

  const std::pair<std::string_view, CardOutcome> outputs[] = {
      {"noise\n{\"state\":\"acknowledged\"}\r\n{\"state\":\"shown\"}\n", CardOutcome::acknowledged},
      {"  {\"state\":\"shown\"}  ", CardOutcome::shown},
      {"{\"x\":1}\n[1]\n{\"state\":\"timed_out\"}", CardOutcome::timed_out},
      {"{\"state\":\"later\"}\n{\"state\":\"shown\"}", CardOutcome::unknown},
      {"{\"state\":1}\n{\"other\":\"shown\"}", CardOutcome::unknown},
      {"\xFF\xFE", CardOutcome::unknown},
      {"", CardOutcome::unknown},
  };
  for (const auto& [text, expected] : outputs) EXPECT_EQ(parse_notice_card_output(text), expected) << text;
  EXPECT_EQ(
      notice_result_json(NoticeResult{"shown", 1, 0, {"ayşe"}, "m", true}),
      (ActionResult{
          true, R"({"state":"shown","sessions":1,"acked_sessions":0,"users":["ayşe"],"message":"m"})"}));
}

// A whole notice on a temporary system root: fake programs record what they were
// given in files beside them.
class Notice : public ::testing::Test {
 protected:
  Notice() {
    install("/usr/bin/osascript", R"(printf '%s\n' "$@" > ROOT/osa.args
printf 'TARVEXO_NOTICE_BODY=%s\nTARVEXO_NOTICE_TITLE=%s\n' "$TARVEXO_NOTICE_BODY" "$TARVEXO_NOTICE_TITLE" > ROOT/osa.env
cat ROOT/osa.out 2>/dev/null
exit $(cat ROOT/osa.code 2>/dev/null || echo 0))");
    install("/bin/launchctl", R"(printf '%s\n' "$@" >> ROOT/launchctl.args
shift 2
exec "$@")");
  }

  fs::path path(std::string_view absolute) const { return root.path() / fs::path(absolute).relative_path(); }

  // An executable script, its folders made 0755 so that it counts as root's own.
  fs::path install(std::string_view absolute, std::string script) {
    const fs::path file = path(absolute);
    fs::create_directories(file.parent_path());
    for (fs::path dir = file.parent_path(); dir != root.path(); dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms(0755));
    }
    for (std::size_t at; (at = script.find("ROOT")) != std::string::npos;)
      script.replace(at, 4, root.path().string());
    test::write_text_file(file, "#!/bin/sh\n" + script + "\n");
    fs::permissions(file, fs::perms(0755));
    return file;
  }

  fs::path card(std::string_view absolute, std::string_view behaviour) {
    fs::path file =
        install(absolute, "echo \"$0 $*\" > ROOT/card.ran\ncat > ROOT/card.in\n" + std::string(behaviour));
    candidates.push_back(file);
    return file;
  }

  std::string recorded(std::string_view name) const {
    std::error_code ec;
    return fs::exists(root.path() / name, ec) ? test::read_text_file(root.path() / name)
                                              : std::string("<none>");
  }

  void osascript_answers(std::string_view output, int code = 0) {
    test::write_text_file(root.path() / "osa.out", output);
    test::write_text_file(root.path() / "osa.code", std::to_string(code));
  }

  NoticeServices services() {
    NoticeServices env;
    env.console_user = [this] { return console; };
    env.effective_uid = [this] { return euid; };
    env.unix_now = [this] { return now; };
    env.card_candidates = [this] { return candidates; };
    env.trusted_root = [this] { return root.path(); };
    env.unacked_wait = unacked_wait;
    env.ack_grace = grace;
    // Virtual time runs 40 times faster than the real pauses.
    env.monotonic_now = [this] { return virtual_now; };
    env.sleep = [this](std::chrono::milliseconds pause) {
      virtual_now += pause;
      std::this_thread::sleep_for(pause / 40);
    };
    return env;
  }

  Value show(Value payload, bool* ok = nullptr) {
    auto result = show_user_notice_in(payload, services());
    if (ok != nullptr) *ok = result.ok;
    auto parsed = json::parse(result.message);
    EXPECT_TRUE(parsed) << result.message;
    return parsed.value_or(Value());
  }

  test::TempSystemRoot root;
  std::optional<std::string> console = "501:ayşe\n";
  std::uint32_t euid = 501;
  std::int64_t now = 1'700'000'000;
  std::vector<fs::path> candidates;
  std::chrono::milliseconds grace{24h};
  std::chrono::milliseconds unacked_wait{300ms};
  std::chrono::steady_clock::time_point virtual_now{};
};

TEST_F(Notice, ConsoleUsersAndExpiry) {
  bool ok = false;
  EXPECT_EQ(show({{"body", "b"}}, &ok)["state"], "acknowledged");
  EXPECT_TRUE(ok);
  for (std::string_view owner : {"0:root", "501:_mbsetupuser", "501:loginwindow", "501:root",
                                 "501:", "abc:bob", "bob", "-1:bob", "4294967296:bob", ""}) {
    console = std::string(owner);
    Value result = show({{"body", "b"}}, &ok);
    EXPECT_EQ(result, (Value{{"state", "no_session"},
                             {"sessions", 0},
                             {"acked_sessions", 0},
                             {"users", Value::array()},
                             {"message", "Etkin macOS masaüstü kullanıcısı bulunamadı."}}))
        << owner;
    EXPECT_TRUE(ok);
  }
  console = std::nullopt;
  EXPECT_EQ(show({{"body", "b"}}, &ok)["message"], "Konsol oturumu okunamadı.");
  EXPECT_FALSE(ok);

  console = "+501:ayşe";
  Value expired = show({{"body", "b"}, {"expires_at", now - 1}}, &ok);
  EXPECT_EQ(expired["state"], "expired");
  EXPECT_EQ(expired["message"], "Duyuru geçerlilik süresi dolduğu için gösterilmedi.");
  EXPECT_TRUE(ok);
  Value on_time = show({{"body", "b"}, {"expires_at", now}, {"require_ack", false}});
  EXPECT_EQ(on_time["state"], "shown");
  EXPECT_EQ(on_time["users"], Value::array({"ayşe"}));
  EXPECT_EQ(show({{"title", "t"}})["message"], "Duyuru içeriği boş veya geçersiz.");
}

TEST_F(Notice, TheScriptGetsTheTextsOnlyThroughItsEnvironment) {
  const std::string hostile = R"(x" & do shell script "touch /tmp/owned" & ")";
  Value shown = show({{"title", "Başlık"},
                      {"body", hostile},
                      {"severity", "warning"},
                      {"require_ack", false},
                      {"brand_name", "Acme"}});
  EXPECT_EQ(shown, (Value{{"state", "shown"},
                          {"sessions", 1},
                          {"acked_sessions", 0},
                          {"users", {"ayşe"}},
                          {"message", "macOS masaüstü bildirimi gösterildi."}}));
  EXPECT_EQ(
      recorded("osa.args"),
      "-e\ndisplay notification (system attribute \"TARVEXO_NOTICE_BODY\") with title (system attribute "
      "\"TARVEXO_NOTICE_TITLE\")\n");
  EXPECT_EQ(recorded("osa.env"),
            "TARVEXO_NOTICE_BODY=" + hostile + "\nTARVEXO_NOTICE_TITLE=[UYARI] Acme — Başlık\n");
  EXPECT_EQ(recorded("launchctl.args"), "<none>");

  // As root the script runs in the user's session through launchctl.
  euid = 0;
  osascript_answers("button returned:Okudum, gave up:false\n");
  Value acked = show({{"body", "b"}, {"action_url", "https://s.example"}, {"ack_timeout_secs", 45}});
  EXPECT_EQ(acked["state"], "acknowledged");
  EXPECT_EQ(acked["acked_sessions"], 1);
  const std::string alert =
      "display alert (system attribute \"TARVEXO_NOTICE_TITLE\") message (system attribute "
      "\"TARVEXO_NOTICE_BODY\") "
      "as informational buttons {\"Okudum\"} default button \"Okudum\" giving up after 45";
  EXPECT_EQ(recorded("launchctl.args"),
            "asuser\n501\n" + path("/usr/bin/osascript").string() + "\n-e\n" + alert + "\n");
  EXPECT_EQ(recorded("osa.env"),
            "TARVEXO_NOTICE_BODY=b\n\nBilgi: https://s.example\nTARVEXO_NOTICE_TITLE=[BİLGİ] Tarvexo — BT "
            "Bilgilendirme\n");

  osascript_answers("button returned:, gave up:true\n");
  EXPECT_EQ(show({{"body", "b"}, {"severity", "critical"}})["state"], "timed_out");
  osascript_answers("", 1);
  bool ok = true;
  Value failed = show({{"body", "b"}}, &ok);
  EXPECT_EQ(failed, (Value{{"state", "failed"},
                           {"sessions", 1},
                           {"acked_sessions", 0},
                           {"users", {"ayşe"}},
                           {"message", "macOS masaüstü bildirimi gönderilemedi."}}));
  EXPECT_FALSE(ok);
}

TEST_F(Notice, CardAnswersGiveEachState) {
  card("/usr/local/bin/tarvexo-remote",
       R"(cat ROOT/card.out; exit $(cat ROOT/card.code 2>/dev/null || echo 0))");
  struct Case {
    std::string output;
    int code;
    std::string state;
  };
  const Case cases[] = {
      {"starting\n{\"state\":\"acknowledged\"}\n{\"state\":\"shown\"}\n", 0, "acknowledged"},
      {"{\"state\":\"shown\"}\n", 0, "shown"},
      {"{\"state\":\"timed_out\"}\n", 0, "timed_out"},
  };
  const Value payload = {{"body", "Okuyun"}, {"ack_timeout_secs", 30}};
  for (const auto& c : cases) {
    test::write_text_file(root.path() / "card.out", c.output);
    Value result = show(payload);
    EXPECT_EQ(result["state"], c.state);
    EXPECT_EQ(result["sessions"], 1);
    EXPECT_EQ(recorded("osa.args"), "<none>") << "no fallback for " << c.state;
  }
  EXPECT_EQ(recorded("card.ran"), candidates[0].string() + " --show-notice-card\n");
  EXPECT_EQ(recorded("card.in"), json::write_compact(build_notice_card_payload(read(payload))));
  EXPECT_EQ(show(payload)["message"], "Kullanıcı onay süresi içinde yanıt vermedi (zaman aşımı).");

  // Nothing decisive, or a failure, and the script shows the notice instead.
  osascript_answers("button returned:Okudum, gave up:false");
  for (const auto& [output, code] :
       {std::pair{"{\"other\":1}\n", 0}, std::pair{"{\"state\":\"shown\"}\n", 3}}) {
    fs::remove(root.path() / "osa.args");
    test::write_text_file(root.path() / "card.out", output);
    test::write_text_file(root.path() / "card.code", std::to_string(code));
    EXPECT_EQ(show(payload)["message"], "Kullanıcı bildirimi okudu ve onayladı (1/1 oturum).");
    EXPECT_NE(recorded("osa.args"), "<none>");
  }
}

TEST_F(Notice, ASilentCardIsKilledAtTheDeadline) {
  card("/usr/local/bin/tarvexo-remote", "echo $$ > ROOT/card.pid\nexec sleep 600");
  grace = 5s;
  const auto start = virtual_now;
  Value result = show({{"body", "b"}, {"ack_timeout_secs", 30}});
  EXPECT_EQ(result["state"], "timed_out");
  EXPECT_GE(virtual_now - start, 35s);
  EXPECT_LT(virtual_now - start, 36s);
  const pid_t pid = std::stoi(recorded("card.pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "killed and reaped";
  EXPECT_EQ(recorded("osa.args"), "<none>");
}

TEST_F(Notice, WithoutAcknowledgementACardLeftRunningIsShown) {
  euid = 0;
  // A second of real time: long enough for a card to start and end, far shorter
  // than the one that stays.
  unacked_wait = 40s;
  const fs::path app = card("/usr/local/bin/tarvexo-remote", "exec sleep 10");
  EXPECT_EQ(show({{"body", "b"}, {"require_ack", false}}),
            (Value{{"state", "shown"},
                   {"sessions", 1},
                   {"acked_sessions", 0},
                   {"users", {"ayşe"}},
                   {"message", "macOS kurumsal bildirim kartı gösterildi."}}));
  EXPECT_EQ(recorded("launchctl.args"), "asuser\n501\n" + app.string() + "\n--show-notice-card\n");
  EXPECT_EQ(recorded("card.in"),
            json::write_compact(build_notice_card_payload(read({{"require_ack", false}, {"body", "b"}}))));
  EXPECT_EQ(recorded("osa.args"), "<none>");

  // One that ends at once, even well, leaves the notice to the script.
  fs::remove(root.path() / "launchctl.args");
  install("/usr/local/bin/tarvexo-remote", "cat > /dev/null; exit 0");
  EXPECT_EQ(show({{"body", "b"}, {"require_ack", false}})["message"], "macOS masaüstü bildirimi gösterildi.");
}

TEST_F(Notice, UnsafeCandidatesAreSkipped) {
  const fs::path writable =
      card("/Applications/Tarvexo Remote.app/Contents/MacOS/tarvexo-remote", "echo '{\"state\":\"shown\"}'");
  fs::permissions(writable, fs::perms(0775));
  const fs::path in_open_folder = card("/opt/open/tarvexo-remote", "echo '{\"state\":\"shown\"}'");
  fs::permissions(in_open_folder.parent_path(), fs::perms(0777));
  const fs::path real = card("/opt/real/tarvexo-remote", "echo '{\"state\":\"shown\"}'");
  fs::create_directories(path("/opt/linked"));
  fs::create_symlink(real, path("/opt/linked/tarvexo-remote"));
  candidates.push_back(path("/opt/linked/tarvexo-remote"));
  candidates.push_back(path("/opt/missing/tarvexo-remote"));
  std::rotate(candidates.begin() + 2, candidates.begin() + 3, candidates.end());  // real last
  ASSERT_EQ(candidates.back(), real);
  EXPECT_EQ(show({{"body", "b"}})["state"], "shown");
  EXPECT_EQ(recorded("card.ran"), real.string() + " --show-notice-card\n");

  // With none left, the script shows the notice.
  candidates.pop_back();
  fs::remove(root.path() / "card.ran");
  EXPECT_EQ(show({{"body", "b"}})["message"], "Kullanıcı bildirimi okudu ve onayladı (1/1 oturum).");
  EXPECT_EQ(recorded("card.ran"), "<none>");
}

}  // namespace
}  // namespace tarvexo::remote
