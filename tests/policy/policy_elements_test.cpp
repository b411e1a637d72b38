#include "policy/policy_elements.hpp"

#include <gtest/gtest.h>

#include "policy/agent_policy.hpp"

namespace tarvexo::policy {
namespace {

// The elements are read as part of the policy document, so a refusal anywhere makes
// the whole document unreadable.
Result<AgentPolicy> policy_with(std::string_view key, std::string_view list) {
  return parse_agent_policy_json("{\"" + std::string(key) + "\":" + std::string(list) + "}");
}

TEST(PolicyElements, LogCommandRuleForms) {
  auto object = policy_with("log_commands", R"([{"id":"u","kind":"users"}])");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->log_commands.at(0), (LogCommandRule{"u", "users", ""}));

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
  CustomScaRule expected;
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
            (CustomScaSubCheck{"file_exists", "/etc/x", "", false}));
}

TEST(PolicyElements, ExtraKeysAreSkipped) {
  auto policy = policy_with("log_commands", R"([{"id":"u","kind":"users","note":{"x":[1,2]}}])");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->log_commands.at(0), (LogCommandRule{"u", "users", ""}));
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
