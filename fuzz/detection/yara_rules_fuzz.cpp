// Rule text comes from the agent policy and from hunt tasks: reading it and matching
// the result must hold for any bytes, within bounded time and stack.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detection/yara/conditions.hpp"
#include "detection/yara/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo::detection::yara;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  YaraRuleSet rule_set = compile_yara_rules(text);
  // The rules also scan their own text, so their strings have something to find.
  (void)yara_buffer_matches(rule_set, {data, size});
  for (const YaraRule& rule : rule_set.rules) {
    if (rule.condition.empty() || rule.strings.size() > kMaxStringsPerRule) std::abort();
  }
  return 0;
}
