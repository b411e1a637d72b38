// Rules written in the public Sigma YAML form (tests/data/sigma/rules), converted to
// the policy's JSON form by tests/data/sigma/convert.py, each with its verdict.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_rules.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem::sigma {
namespace {

json::Value fixture_entries() {
  const auto path = std::filesystem::path(TARVEXO_TEST_DATA_DIR) / "data/sigma/rules.json";
  auto entries = json::parse(test::read_text_file(path));
  EXPECT_TRUE(entries) << path;
  return entries ? *entries : json::Value::array();
}

TEST(SigmaFixtures, PublicStyleRulesCompileAndMatchAsRecorded) {
  const json::Value entries = fixture_entries();
  ASSERT_GE(entries.size(), 18u);
  for (const json::Value& entry : entries) {
    const std::string file = entry["file"].get<std::string>();
    const std::string error = entry["error"].get<std::string>();
    auto rule = compile_sigma_rule(entry["rule"]);
    if (!error.empty()) {
      EXPECT_FALSE(rule) << file;
      if (!rule) EXPECT_EQ(rule.error().message, error) << file;
      continue;
    }
    ASSERT_TRUE(rule) << file << ": " << rule.error().message;
    for (const json::Value& c : entry["cases"]) {
      SigmaFieldMap fields;
      for (const auto& [key, value] : c["fields"].items()) fields[key] = value.get<std::string>();
      const auto event_id = c.value("event_id", std::uint32_t{0});
      const bool matched = evaluate_sigma_rule(*rule, fields, SigmaEventContext{event_id, {}, {}}).has_value();
      EXPECT_EQ(matched, c["expect"].get<bool>()) << file << " " << json::dump_compact(c);
    }
  }
}

}  // namespace
}  // namespace tarvexo::siem::sigma
