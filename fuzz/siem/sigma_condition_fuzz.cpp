// Condition text comes from the policy's Sigma rules: tokenizing and parsing it, and
// walking the tree, must hold for any bytes within bounded stack (deep nesting is
// refused, not recursed into).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "siem/sigma/sigma_condition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo::siem::sigma;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = tokenize_sigma_condition(text);
  for (const auto& token : tokens) {
    if (token.empty()) std::abort();
  }
  auto parsed = parse_sigma_condition(tokens, 0);
  if (!parsed) return 0;
  if (parsed->position > tokens.size()) std::abort();
  (void)sigma_condition_names(*parsed->condition);
  SigmaSelections selections;
  selections["sel"] = SigmaSelection{};
  selections["filter_a"].maps.emplace_back();
  bind_sigma_condition(*parsed->condition, selections);
  const SigmaFieldMap fields{{"commandline", "x"}};
  const SigmaEvent event(fields);
  (void)match_sigma_condition(*parsed->condition, event);
  return 0;
}
