#include "policy/agent_policy.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvexo::policy {
namespace {

namespace fs = std::filesystem;

AgentPolicy small_policy() {
  AgentPolicy policy;
  policy.version = "2024.06-r3";
  policy.fim_paths = {"/opt/payroll"};
  policy.fim_ignore = {"*.tmp", "rapor \"özet\".txt"};
  policy.log_commands = {{"listen", "open_ports", "22,443"}};
  policy.log_multiline_regex = "^\\d{4}-";
  policy.realtime_fim = false;
  policy.extra_win_events = {{"Security", {4624, 4625}}};
  inventory::sca::CustomScaRule sca;
  sca.id = "ssh-root";
  sca.title = "SSH root girişi kapalı";
  sca.severity = "high";
  sca.sub_checks = {{"file_contains", "/etc/ssh/sshd_config", "PermitRootLogin no", false}};
  sca.compliance = {"cis:5.2.8"};
  policy.custom_sca_checks = {sca};
  policy.fast_poll_secs = 15;
  policy.sigma_rules = {*json::parse(
      R"({"title":"whoami","detection":{"sel":{"Image|endswith":"/whoami"},"condition":"sel"}})")};
  policy.policy_seq = 7;
  policy.local_active_responses = {{"brute", "auth_failed", 5, 60, "block_ip", 600}};
  policy.honeypot_ports = {2222};
  policy.update_channel = "Beta";
  dlp::DlpPolicyConfig dlp;
  dlp.enabled = true;
  dlp.ai_domains = {"chat.example"};
  policy.dlp_policy = dlp;
  policy.delivery_policy =
      delivery::peercache::DeliveryPolicyConfig{true, 19480, 500, "cache-token-0123456789", 0};
  netprobe::AssignedNetworkProbe probe;
  probe.id = 11;
  probe.ip = "192.0.2.10";
  probe.protocol = "snmp_v2c";
  probe.community = "public";
  policy.network_probes = {probe};
  policy.metering_rules = {"zoom.us"};
  return policy;
}

TEST(AgentPolicyDocument, EmptyObjectAndEmptyArrayAreTheDefaultPolicy) {
  for (const char* text : {"{}", "[]", " \n\t{ }\r\n"}) {
    auto policy = parse_agent_policy_json(text);
    ASSERT_TRUE(policy) << text;
    EXPECT_EQ(*policy, AgentPolicy{}) << text;
  }
  const AgentPolicy defaults;
  EXPECT_TRUE(defaults.realtime_fim && defaults.rootkit_scan && defaults.auditd_enabled &&
              defaults.sysmon_extended && defaults.docker_monitor);
  EXPECT_FALSE(defaults.fim_auto_sacl || defaults.fim_recursive || defaults.log_multiline ||
               defaults.canary_auto_isolate || defaults.yara_auto_quarantine ||
               defaults.auto_install_sysmon || defaults.realtime_etw ||
               defaults.linux_proc_sensor || defaults.require_signed_extensions);
  EXPECT_EQ(defaults.policy_seq, 0u);
  EXPECT_FALSE(defaults.fast_poll_secs || defaults.dlp_policy || defaults.delivery_policy);
}

TEST(AgentPolicyDocument, OneSwitchOffKeepsTheOtherDefaults) {
  auto policy = parse_agent_policy_json(R"({"realtime_fim":false,"unknown":{"a":[1,{"b":2}]}})");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_FALSE(policy->realtime_fim);
  EXPECT_TRUE(policy->rootkit_scan && policy->auditd_enabled && policy->sysmon_extended &&
              policy->docker_monitor);
}

TEST(AgentPolicyDocument, OptionalSections) {
  auto policy = parse_agent_policy_json(
      R"({"fast_poll_secs":null,"delivery_policy":{},"dlp_policy":null,"network_probes":[{"id":1,"ip":"h","protocol":"tcp"}]})");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_FALSE(policy->fast_poll_secs);
  EXPECT_EQ(policy->delivery_policy, delivery::peercache::DeliveryPolicyConfig{});
  EXPECT_FALSE(policy->dlp_policy);
  EXPECT_EQ(policy->network_probes.at(0).port, 161);

  auto absent = parse_agent_policy_json(R"({"delivery_policy":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->delivery_policy);
}

TEST(AgentPolicyDocument, ArrayFormFollowsDeclarationOrder) {
  std::string elements =
      R"("v",[],[],[],[],false,false,[],[],[],[],false,null,[],false,true,true,true,true,true,[],[],false,[],null,[],0,[],[],null,[],false,false,false,null,null,null,null,[],[],true)";
  auto policy = parse_agent_policy_json("[" + elements + "]");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->version, "v");
  EXPECT_TRUE(policy->require_signed_extensions);
  EXPECT_FALSE(parse_agent_policy_json("[" + elements + ",true]")) << "a 42nd element";
}

TEST(AgentPolicyDocument, Refusals) {
  const char* cases[] = {
      "null",
      "\"text\"",
      "12",
      "true",
      "",
      R"({"version":"a","version":"b"})",
      R"({"fim_paths":null})",
      R"({"realtime_fim":1})",
      R"({"policy_seq":-1})",
      R"({"policy_seq":2.5})",
      R"({"policy_seq":1e3})",
      R"({"honeypot_ports":[65536]})",
      R"({"network_probes":[{"id":1,"ip":"h"}]})",
      R"({"network_probes":[[1,"h",161]]})",
      R"({"network_probes":[[1,"h",161,"tcp"]]})",
      R"({"delivery_policy":[true,0,0,"",0,1]})",
      R"({"delivery_policy":{"peer_cache_port":65536}})",
      R"({"dlp_policy":{"enabled":null}})",
      R"({"update_channel":5})",
      R"({} {})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_agent_policy_json(text)) << text;
  }
}

TEST(AgentPolicyDocument, WrittenFileMatchesTheGoldenFile) {
  test::TempDir dir;
  ASSERT_TRUE(write_agent_policy_file(dir.path(), small_policy()));
  const std::string written = test::read_text_file(dir / "agent-policy.json");
  const std::string golden =
      test::read_text_file(fs::path(TARVEXO_TEST_DATA_DIR) / "data/policy/agent-policy-small.json");
  EXPECT_EQ(written, golden);

  EXPECT_EQ(test::file_mode(dir / "agent-policy.json"), 0600u);
  EXPECT_TRUE(test::names_containing(dir.path(), ".tmp.").empty());
}

TEST(AgentPolicyDocument, WrittenDefaultPolicyListsEveryKey) {
  const std::string text = agent_policy_file_text(AgentPolicy{});
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 41u);
  for (const char* key : {"log_multiline_regex", "fast_poll_secs", "asr_mode", "update_channel",
                          "dlp_policy", "delivery_policy", "software_center_url"}) {
    EXPECT_TRUE(value->at(key).is_null()) << key;
  }
  EXPECT_NE(text.find("\"fim_paths\": [],"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(AgentPolicyDocument, WriteAndReadBackGiveTheSameRecord) {
  const AgentPolicy policy = small_policy();
  auto read = parse_agent_policy_json(agent_policy_file_text(policy));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, policy);
  EXPECT_EQ(clone_agent_policy(policy), policy);
}

TEST(AgentPolicyDocument, SigmaRuleObjectsAreWrittenWithSortedKeys) {
  auto policy =
      parse_agent_policy_json(R"({"sigma_rules":[{"title":"t","detection":{"z":1,"a":2}}]})");
  ASSERT_TRUE(policy);
  const std::string text = agent_policy_file_text(*policy);
  EXPECT_LT(text.find("\"detection\""), text.find("\"title\""));
  EXPECT_LT(text.find("\"a\": 2"), text.find("\"z\": 1"));
}

TEST(AgentPolicyDocument, WriteThroughALinkedDirectoryIsRefused) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto written = write_agent_policy_file(dir / "link", AgentPolicy{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "reparse point rejected");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// The list elements (records of the areas that use them) are read as part of the
// policy document, so a refusal anywhere makes the whole document unreadable.
Result<AgentPolicy> policy_with(std::string_view key, std::string_view list) {
  return parse_agent_policy_json("{\"" + std::string(key) + "\":" + std::string(list) + "}");
}

TEST(PolicyElements, LogCommandRuleForms) {
  auto object = policy_with("log_commands", R"([{"id":"u","kind":"users"}])");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->log_commands.at(0), (siem::LogCommandRule{"u", "users", ""}));

  auto array = policy_with("log_commands", R"([["u","users"]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->log_commands, object->log_commands);

  auto full = policy_with("log_commands", R"([["p","open_ports","22,80"]])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->log_commands.at(0).target, "22,80");
}

TEST(PolicyElements, LocalActiveResponseDefaultsAndArrayForm) {
  auto object =
      policy_with("local_active_responses",
                  R"([{"id":"r","trigger_rule_code":"auth_failed","action":"block_ip"}])");
  ASSERT_TRUE(object) << object.error().message;
  const auto& rule = object->local_active_responses.at(0);
  EXPECT_EQ(rule.min_count, 1u);
  EXPECT_EQ(rule.window_secs, 60u);
  EXPECT_FALSE(rule.ttl_secs);

  auto null_ttl = policy_with(
      "local_active_responses",
      R"([{"id":"r","trigger_rule_code":"auth_failed","action":"block_ip","ttl_secs":null}])");
  ASSERT_TRUE(null_ttl);
  EXPECT_EQ(null_ttl->local_active_responses, object->local_active_responses);

  // `action` stands after the two defaulted fields, so the array form needs five values.
  auto five =
      policy_with("local_active_responses", R"([["r","auth_failed",3,120,"kill_process"]])");
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->local_active_responses.at(0).action, "kill_process");
  EXPECT_EQ(five->local_active_responses.at(0).min_count, 3u);
  auto six = policy_with("local_active_responses", R"([["r","auth_failed",3,120,"block_ip",600]])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->local_active_responses.at(0).ttl_secs, 600u);
}

TEST(PolicyElements, CustomScaRuleDefaults) {
  auto policy = policy_with("custom_sca_checks", R"([{"id":"c1","title":"T"}])");
  ASSERT_TRUE(policy) << policy.error().message;
  const auto& rule = policy->custom_sca_checks.at(0);
  inventory::sca::CustomScaRule expected;
  expected.id = "c1";
  expected.title = "T";
  EXPECT_EQ(rule, expected);
  EXPECT_FALSE(rule.negate);
  EXPECT_TRUE(rule.sub_checks.empty());

  auto sub = policy_with(
      "custom_sca_checks",
      R"([{"id":"c","title":"T","sub_checks":[["file_exists","/etc/x"]],"compliance":["a"]}])");
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ(sub->custom_sca_checks.at(0).sub_checks.at(0),
            (inventory::sca::CustomScaSubCheck{"file_exists", "/etc/x", "", false}));
}

TEST(PolicyElements, ExtraKeysAreSkipped) {
  auto policy = policy_with("log_commands", R"([{"id":"u","kind":"users","note":{"x":[1,2]}}])");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->log_commands.at(0), (siem::LogCommandRule{"u", "users", ""}));
  auto channel = policy_with("extra_win_events", R"([{"channel":"Security"}])");
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->extra_win_events.at(0).event_ids.empty());
}

TEST(PolicyElements, Refusals) {
  struct Case {
    const char* key;
    const char* list;
    const char* why;
  };
  const Case cases[] = {
      {"log_commands", R"([["u"]])", "array without kind"},
      {"log_commands", R"([{"kind":"users"}])", "object without id"},
      {"log_commands", R"(null)", "null list"},
      {"log_commands", R"([null])", "null element"},
      {"log_commands", R"(["users"])", "string element"},
      {"log_commands", R"([["u","users","t","extra"]])", "more values than fields"},
      {"log_commands", R"([{"id":"u","kind":"users","id":"v"}])", "field given twice"},
      {"log_commands", R"([{"id":"u","kind":1}])", "number for a text"},
      {"extra_win_events", R"([{"channel":"S","event_ids":[-1]}])", "negative event id"},
      {"extra_win_events", R"([{"channel":"S","event_ids":[4294967296]}])",
       "event id above 32 bits"},
      {"local_active_responses", R"([["r","c",1,60]])", "four values"},
      {"local_active_responses",
       R"([{"id":"r","trigger_rule_code":"c","action":"a","min_count":4294967296}])",
       "min_count above 32 bits"},
      {"local_active_responses",
       R"([{"id":"r","trigger_rule_code":"c","action":"a","window_secs":1.5}])",
       "window with a fraction"},
      {"custom_sca_checks", R"([{"id":"c","title":"T","negate":"true"}])", "string for a boolean"},
      {"custom_sca_checks",
       R"([{"id":"c","title":"T","sub_checks":[{"check_type":"file_exists"}]}])",
       "sub-check without target"},
      {"honeypot_ports", R"([22,70000])", "port above 16 bits"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(policy_with(c.key, c.list)) << c.why;
  }
}

TEST(PolicyElements, PlainListsKeepTheirValues) {
  auto policy = policy_with("sigma_rules", R"([1,"rule",null,{}])");
  ASSERT_TRUE(policy) << policy.error().message;
  ASSERT_EQ(policy->sigma_rules.size(), 4u);
  EXPECT_EQ(policy->sigma_rules[0], 1);
  EXPECT_EQ(policy->sigma_rules[1], "rule");
  EXPECT_TRUE(policy->sigma_rules[2].is_null());
  EXPECT_TRUE(policy->sigma_rules[3].is_object());

  auto commands = policy_with("log_commands", R"([])");
  ASSERT_TRUE(commands);
  EXPECT_TRUE(commands->log_commands.empty());
}

}  // namespace
}  // namespace tarvexo::policy
