#include "agent/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvexo::agent {
namespace {

constexpr std::string_view kKey = "ABCDEFGHJKLMNPQRSTUV";
constexpr std::string_view kOtherKey = "23456789ABCDEFGHJKLM";

Result<CommandLineOptions> parse(std::vector<std::string> arguments) {
  std::vector<std::string_view> views(arguments.begin(), arguments.end());
  return parse_command_line(views);
}

// Parses a line that must be accepted.
CommandLineOptions accepted(std::vector<std::string> arguments) {
  auto parsed = parse(arguments);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  return parsed.value_or(CommandLineOptions{});
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  CommandLineOptions options = accepted({});
  EXPECT_EQ(options, CommandLineOptions{});
  EXPECT_EQ(options.syslog_bind, "0.0.0.0:514");
  EXPECT_EQ(options.netflow_bind, "0.0.0.0:2055");
  EXPECT_EQ(options.syslog_max_conns, 0u);
  EXPECT_FALSE(options.agent_mode);
}

// Every option and alias, with the field it sets.
TEST(CommandLine, EveryOptionAndAliasSetsItsField) {
  struct Case {
    std::vector<std::string> arguments;
    std::function<void(CommandLineOptions&)> expect;
  };
  const std::vector<Case> cases = {
      {{"-V"}, [](auto& o) { o.version_requested = true; }},
      {{"--version"}, [](auto& o) { o.version_requested = true; }},
      {{"-h"}, [](auto& o) { o.help_requested = true; }},
      {{"--help"}, [](auto& o) { o.help_requested = true; }},
      {{"--once"}, [](auto& o) { o.once = true; }},
      {{"--agent"}, [](auto&) {}},
      {{"--service"}, [](auto&) {}},
      {{"--mode", "full"}, [](auto& o) { o.agent_mode = AgentMode::full; }},
      {{"--set-mode", "siem"}, [](auto& o) { o.agent_mode = AgentMode::siem; }},
      {{"--mode", "SIEM_ACTIVE"}, [](auto& o) { o.agent_mode = AgentMode::siem_active; }},
      {{"--mode", " siem-active "}, [](auto& o) { o.agent_mode = AgentMode::siem_active; }},
      {{"--mode", "Syslog-Collector", "--syslog-url", "https://ingest.example"},
       [](auto& o) {
         o.syslog_collector = true;
         o.syslog_url = "https://ingest.example";
       }},
      {{"--set-mode", "NETFLOW-COLLECTOR", "--netflow-url", "https://flows.example/"},
       [](auto& o) {
         o.netflow_collector = true;
         o.netflow_url = "https://flows.example";
       }},
      {{"--enroll", std::string(kKey)}, [](auto& o) { o.enroll_key = std::string(kKey); }},
      {{"--set-enroll", std::string(kKey)}, [](auto& o) { o.enroll_key = std::string(kKey); }},
      {{"--server", "wss://relay.example"}, [](auto& o) { o.server = "wss://relay.example"; }},
      {{"--set-server", "  ws://localhost:8080 "}, [](auto& o) { o.server = "  ws://localhost:8080 "; }},
      {{"--portal", "https://portal.example///"}, [](auto& o) { o.portal = "https://portal.example"; }},
      {{"--set-portal", " http://127.0.0.1:8443/ "}, [](auto& o) { o.portal = "http://127.0.0.1:8443"; }},
      {{"--ca-file", "  /etc/ssl/extra.pem\t"}, [](auto& o) { o.ca_file = "/etc/ssl/extra.pem"; }},
      {{"--ca-file", "   "}, [](auto& o) { o.ca_file = ""; }},
      {{"--syslog-url", "https://ingest.example/x/"}, [](auto& o) { o.syslog_url = "https://ingest.example/x"; }},
      {{"--syslog-bind", "127.0.0.1:5514"}, [](auto& o) { o.syslog_bind = "127.0.0.1:5514"; }},
      {{"--syslog-tls-bind", " 0.0.0.0:6514"}, [](auto& o) { o.syslog_tls_bind = " 0.0.0.0:6514"; }},
      {{"--syslog-tls-cert", "cert.pem "}, [](auto& o) { o.syslog_tls_cert = "cert.pem "; }},
      {{"--syslog-tls-key", "key.pem"}, [](auto& o) { o.syslog_tls_key = "key.pem"; }},
      {{"--syslog-tls-ca", "ca.pem"}, [](auto& o) { o.syslog_tls_ca = "ca.pem"; }},
      {{"--syslog-spool", "/var/spool/x"}, [](auto& o) { o.syslog_spool = "/var/spool/x"; }},
      {{"--syslog-max-conns", "+5"}, [](auto& o) { o.syslog_max_conns = 5; }},
      {{"--syslog-max-conns", "18446744073709551615"},
       [](auto& o) { o.syslog_max_conns = 18446744073709551615ull; }},
      {{"--syslog-allowed-ips", " 10.0.0.1 ,, 192.168.0.0/16,  ,::1 "},
       [](auto& o) { o.syslog_allowed_ips = {"10.0.0.1", "192.168.0.0/16", "::1"}; }},
      {{"--netflow-url", "http://[::1]:9000"}, [](auto& o) { o.netflow_url = "http://[::1]:9000"; }},
      {{"--netflow-bind", "127.0.0.1:2056"}, [](auto& o) { o.netflow_bind = "127.0.0.1:2056"; }},
      {{"--netflow-allowed-ips", "10.1.0.0/16"}, [](auto& o) { o.netflow_allowed_ips = {"10.1.0.0/16"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    CommandLineOptions expected;
    c.expect(expected);
    EXPECT_EQ(accepted(c.arguments), expected);
  }
}

// Each refusal, with its exact message (what follows "Hata: ").
TEST(CommandLine, EachErrorHasItsText) {
  const std::string bad_server =
      "--server wss:// ile başlamalıdır (yalnızca yerel testte ws://127.0.0.1:... izin verilir)";
  const std::string bad_key = "Geçersiz enroll anahtarı (20 karakter [A-Z2-9])";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "Bilinmeyen parametre: --bogus"},
      {{"once"}, "Bilinmeyen parametre: once"},
      {{"--Once"}, "Bilinmeyen parametre: --Once"},
      {{"-Vh"}, "Bilinmeyen parametre: -Vh"},
      {{"--mode=full"}, "Bilinmeyen parametre: --mode=full"},
      {{"--help", "--bogus"}, "Bilinmeyen parametre: --bogus"},
      {{"--enroll"}, "--enroll için değer gereklidir"},
      {{"--set-enroll", ""}, "--set-enroll için değer gereklidir"},
      {{"--set-portal"}, "--set-portal için değer gereklidir"},
      {{"--syslog-bind"}, "--syslog-bind için değer gereklidir"},
      {{"--ca-file", ""}, "--ca-file için değer gereklidir"},
      {{"--mode", "observer"}, "Geçersiz agent modu: observer"},
      {{"--mode", "syslog collector"}, "Geçersiz agent modu: syslog collector"},
      {{"--enroll", "abcdefghjklmnpqrstuv"}, bad_key},
      {{"--enroll", "ABCDEFGHJKLMNPQRSTU1"}, bad_key},
      {{"--enroll", "ABCDEFGHJKLMNPQRST"}, bad_key},
      {{"--server", "https://relay.example"}, bad_server},
      {{"--server", "ws://relay.example:80"}, bad_server},
      {{"--server", "ws://localhost"}, bad_server},
      {{"--server", "wss://"}, bad_server},
      {{"--server", "wss:///path"}, bad_server},
      {{"--server", "wss://user@relay.example"}, bad_server},
      {{"--server", "wss://relay.example/a b"}, bad_server},
      {{"--server", "wss://relay\u00a0example"}, bad_server},
      {{"--server", "wss://" + std::string(251, 'a')}, bad_server},  // 257 bytes
      {{"--portal", "http://localhost"}, "Geçersiz portal URL: http://localhost"},
      {{"--portal", "https://u@portal.example"}, "Geçersiz portal URL: https://u@portal.example"},
      {{"--syslog-url", "http://ingest.example"}, "Geçersiz veya güvensiz --syslog-url: http://ingest.example"},
      {{"--netflow-url", "ftp://x"}, "Geçersiz veya güvensiz --netflow-url: ftp://x"},
      {{"--syslog-max-conns", "-5"}, "Geçersiz --syslog-max-conns değeri: -5"},
      {{"--syslog-max-conns", "5x"}, "Geçersiz --syslog-max-conns değeri: 5x"},
      {{"--syslog-max-conns", "+"}, "Geçersiz --syslog-max-conns değeri: +"},
      {{"--syslog-max-conns", "++5"}, "Geçersiz --syslog-max-conns değeri: ++5"},
      {{"--syslog-max-conns", " 5"}, "Geçersiz --syslog-max-conns değeri:  5"},
      {{"--syslog-max-conns", "18446744073709551616"},
       "Geçersiz --syslog-max-conns değeri: 18446744073709551616"},
      {{"--mode", "syslog-collector"}, "--mode syslog-collector için --syslog-url gereklidir"},
      {{"--mode", "syslog-collector", "--help"}, "--mode syslog-collector için --syslog-url gereklidir"},
      {{"--mode", "netflow-collector", "--version"}, "--mode netflow-collector için --netflow-url gereklidir"},
      {{"--mode", "netflow-collector", "--mode", "syslog-collector"},
       "--mode syslog-collector için --syslog-url gereklidir"},
      {{"--mode", "netflow-collector", "--mode", "syslog-collector", "--syslog-url", "https://i.example"},
       "--mode netflow-collector için --netflow-url gereklidir"},
      {{"--enroll", "\xff\xfe"}, "Bilinmeyen parametre: \uFFFD\uFFFD"},
      {{"--once", "\xc3"}, "Bilinmeyen parametre: \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    auto parsed = parse(c.arguments);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(CommandLine, TheFirstFaultEndsTheReading) {
  auto parsed = parse({"--mode", "bad", "--enroll", "bad", "--bogus"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "Geçersiz agent modu: bad");
}

TEST(CommandLine, AValueIsTheNextArgumentWhateverItLooksLike) {
  CommandLineOptions options = accepted({"--syslog-bind", "--once", "--syslog-spool", "-V", "--ca-file", "--help"});
  EXPECT_EQ(options.syslog_bind, "--once");
  EXPECT_EQ(options.syslog_spool, "-V");
  EXPECT_EQ(options.ca_file, "--help");
  EXPECT_FALSE(options.once);
  EXPECT_FALSE(options.version_requested);
  EXPECT_FALSE(options.help_requested);
}

TEST(CommandLine, LaterValuesReplaceEarlierOnes) {
  CommandLineOptions options =
      accepted({"--enroll", std::string(kKey), "--set-enroll", std::string(kOtherKey), "--mode", "full", "--mode",
                "siem-active", "--syslog-allowed-ips", "1.1.1.1,2.2.2.2", "--syslog-allowed-ips", "3.3.3.3"});
  EXPECT_EQ(options.enroll_key, std::string(kOtherKey));
  EXPECT_EQ(options.agent_mode, AgentMode::siem_active);
  EXPECT_EQ(options.syslog_allowed_ips, std::vector<std::string>{"3.3.3.3"});
}

TEST(CommandLine, ACollectorFlagStaysSetAfterAnAgentMode) {
  CommandLineOptions options =
      accepted({"--mode", "syslog-collector", "--mode", "full", "--syslog-url", "https://ingest.example"});
  EXPECT_TRUE(options.syslog_collector);
  EXPECT_EQ(options.agent_mode, AgentMode::full);
}

TEST(CommandLine, ArgvFormSkipsTheProgramName) {
  const char* argv[] = {"tarvexo-agent", "--once", "--mode", "full"};
  auto parsed = parse_command_line(4, argv);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->once);
  EXPECT_EQ(parsed->agent_mode, AgentMode::full);
}

TEST(SignallingServerUrl, LimitsAndBlanks) {
  const std::string at_limit = "wss://" + std::string(250, 'a');  // 256 bytes
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example", true},
      {"wss://relay.example:443/path", true},
      {"ws://127.0.0.1:9000", true},
      {"ws://localhost:9000/x", true},
      {"ws://[::1]:9000", true},
      {"  wss://relay.example\t", true},
      {at_limit, true},
      {"  " + at_limit + "  ", true},
      {at_limit + "a", false},
      {"WSS://relay.example", false},
      {"ws://127.0.0.1", false},
      {"ws://10.0.0.1:9000", false},
      {"wss://relay.example/a\tb", false},
      {"wss://relay.example/\u2003", true},  // trailing Unicode blank is trimmed
      {"wss://relay.\u2003example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_acceptable_signalling_server_url(c.url), c.accepted);
  }
}

TEST(ConnectionLimit, Parse) {
  EXPECT_EQ(parse_connection_limit("0"), 0u);
  EXPECT_EQ(parse_connection_limit("+0"), 0u);
  EXPECT_EQ(parse_connection_limit("007"), 7u);
  EXPECT_EQ(parse_connection_limit("18446744073709551615"), 18446744073709551615ull);
  for (std::string_view bad : {"", "+", "-1", "1e3", "0x10", "12 ", "18446744073709551616", "+-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_connection_limit(bad));
  }
}

TEST(AllowedSources, SplitTrimAndDropEmptyPieces) {
  EXPECT_EQ(split_allowed_sources(""), std::vector<std::string>{});
  EXPECT_EQ(split_allowed_sources(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(split_allowed_sources("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(split_allowed_sources("\u00a0a\u00a0, b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UsageText, IsExact) {
  EXPECT_EQ(version_text(), "tarvexo-agent 0.5.33\n");
  EXPECT_EQ(usage_text(),
            "tarvexo-agent 0.5.33 - Headless SIEM / EDR / 5651 Syslog Collector Daemon\n"
            "\n"
            "Kullanım:\n"
            "\ttarvexo-agent [--mode siem|siem-active|full] [--enroll KEY] [--server URL] [--portal URL] "
            "[--ca-file PATH] (varsayılan mod: siem)\n"
            "\ttarvexo-agent --once [--mode ...]\n"
            "\ttarvexo-agent --mode syslog-collector --syslog-bind 0.0.0.0:514 --syslog-url https://...\n"
            "\ttarvexo-agent --mode netflow-collector --netflow-bind 0.0.0.0:2055 --netflow-url https://... "
            "[--netflow-allowed-ips IP,CIDR]\n"
            "\ttarvexo-agent --version | --help\n");
}

TEST(CollectorConfigs, FilledFromTheCommandLine) {
  CommandLineOptions options = accepted({"--mode", "syslog-collector", "--syslog-url", "https://ingest.example/",
                                         "--syslog-bind", "127.0.0.1:5514", "--syslog-spool", "/spool",
                                         "--syslog-allowed-ips", "10.0.0.0/8", "--syslog-tls-cert", "c.pem",
                                         "--syslog-tls-key", "k.pem", "--syslog-tls-ca", "ca.pem"});
  auto syslog = syslog_collector_config(options);
  EXPECT_EQ(syslog.ingest_url, "https://ingest.example");
  EXPECT_EQ(syslog.bind, "127.0.0.1:5514");
  EXPECT_EQ(syslog.spool_path, "/spool");
  EXPECT_EQ(syslog.allowed_ips, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(syslog.max_conns, 256u);  // 0 means the default
  EXPECT_FALSE(syslog.device_id);
  EXPECT_EQ(syslog.flush_interval_secs, 5u);
  EXPECT_FALSE(syslog.tls) << "TLS settings exist only with a TLS bind address";

  options.syslog_tls_bind = "0.0.0.0:6514";
  options.syslog_max_conns = 7;
  syslog = syslog_collector_config(options);
  ASSERT_TRUE(syslog.tls);
  EXPECT_EQ(syslog.tls->bind, "0.0.0.0:6514");
  EXPECT_EQ(syslog.tls->cert_path, "c.pem");
  EXPECT_EQ(syslog.tls->key_path, "k.pem");
  EXPECT_EQ(syslog.tls->client_ca_path, "ca.pem");
  EXPECT_EQ(syslog.max_conns, 7u);

  options = accepted({"--mode", "netflow-collector", "--netflow-url", "https://flows.example", "--netflow-allowed-ips",
                      "1.2.3.4, 5.6.7.0/24"});
  auto netflow = netflow_collector_config(options);
  EXPECT_EQ(netflow.ingest_url, "https://flows.example");
  EXPECT_EQ(netflow.bind_address, "0.0.0.0:2055");
  EXPECT_EQ(netflow.allowed_sources, (std::vector<std::string>{"1.2.3.4", "5.6.7.0/24"}));
}

}  // namespace
}  // namespace tarvexo::agent
