// The texts a rule needs, the one search that tells which rules an event may match,
// and the matcher built on them, which must give exactly the events of the plain walk
// (every rule evaluated in full).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_prefilter.hpp"
#include "siem/sigma/sigma_rules.hpp"

namespace tarvexo::siem::sigma {
namespace {

json::Value parsed_detection(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

SigmaRule compiled_detection(std::string_view detection) {
  auto rule = compile_sigma_rule(
      parsed_detection(std::string(R"({"title":"t","logsource":{"product":"macos"},"detection":)") + std::string(detection) +
             "}"));
  EXPECT_TRUE(rule) << detection << ": " << (rule ? "" : rule.error().message);
  return rule ? std::move(*rule) : SigmaRule{};
}

std::vector<std::vector<std::string>> need_of(std::string_view detection) {
  const SigmaRule rule = compiled_detection(detection);
  return rule.condition == nullptr ? std::vector<std::vector<std::string>>{}
                                   : sigma_condition_need(*rule.condition).clauses;
}

using Clauses = std::vector<std::vector<std::string>>;

TEST(SigmaNeeds, WhatEachFormOfConditionNeeds) {
  struct Case {
    std::string detection;
    Clauses need;
  };
  const Case cases[] = {
      // The texts of a value list: any one of them.
      {R"({"s":{"CommandLine|contains":["Whoami","ID -U"]},"condition":"s"})", {{"id -u", "whoami"}}},
      // Every field of a map, each its own clause; the longest run of a pattern.
      {R"({"s":{"a|endswith":"x*longer?y","b|startswith":"pre"},"condition":"s"})", {{"longer"}, {"pre"}}},
      // An or of distinct texts: one clause holding all of them.
      {R"({"s0":{"c|endswith":"one"},"s1":{"c|endswith":"two"},"s2":{"c|endswith":"three"},)"
       R"j("condition":"(s0 and not s1) or (s1 and not s2)"})j",
       {{"one", "two"}}},
      // A term that needs nothing leaves the or unfiltered: a bare not, a regular
      // expression, a null value, exists.
      {R"({"s0":{"c":"one"},"s1":{"c":"two"},"condition":"s0 or not s1"})", {}},
      {R"({"s0":{"c":"one"},"s1":{"c|re":"tw.o"},"condition":"s0 or s1"})", {}},
      {R"({"s0":{"c":"one"},"s1":{"c":null},"condition":"s0 or s1"})", {}},
      {R"({"s0":{"c":"one"},"s1":{"c|exists":true},"condition":"s0 or s1"})", {}},
      // And: both needs; all: every value; a pattern of wildcards only needs nothing.
      {R"({"s0":{"c":"one"},"s1":{"c":"*"},"condition":"s0 and s1"})", {{"one"}}},
      {R"({"s":{"c|contains|all":["a1","b2"]},"condition":"s"})", {{"a1"}, {"b2"}}},
      // Keywords: each keyword's longest run, cut at line feeds; cased texts folded.
      {R"({"k":["Alpha*be","x\nyz"],"condition":"k"})", {{"alpha", "yz"}}},
      {R"({"s":{"c|cased":"MiXed"},"condition":"s"})", {{"mixed"}}},
      // Of-forms: all of needs every picked one, 1 of any one, 0 of nothing.
      {R"({"s_a":{"c":"aa"},"s_b":{"c":"bb"},"condition":"all of s_*"})", {{"aa"}, {"bb"}}},
      {R"({"s_a":{"c":"aa"},"s_b":{"c":"bb"},"condition":"1 of s_*"})", {{"aa", "bb"}}},
      {R"({"s_a":{"c":"aa"},"s_b":{"c":"bb"},"condition":"0 of them"})", {}},
      // Of several maps any one: its most telling clause.
      {R"({"s":[{"a":"short","b":"longest"},{"a":"other"}],"condition":"s"})", {{"longest", "other"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detection);
    EXPECT_EQ(need_of(c.detection), c.need);
  }
}

// Which rules of a set one event may match, by the search alone.
std::vector<bool> candidates(const std::vector<Clauses>& needs, const SigmaFieldMap& fields) {
  std::vector<SigmaNeed> list;
  for (const Clauses& clauses : needs) list.push_back(SigmaNeed{clauses});
  const SigmaLiteralIndex index = build_sigma_literal_index(list);
  SigmaCandidates found;
  const SigmaEvent event(fields);
  found.find(index, event);
  std::vector<bool> out;
  for (std::size_t i = 0; i < needs.size(); ++i) out.push_back(found.may_hold(index, i));
  return out;
}

TEST(SigmaCandidates, ARuleMayHoldOnlyWhereEachClauseHasATextInOneValue) {
  const std::vector<Clauses> needs = {
      {},                                 // needs nothing
      {{"whoami"}},                       // one text
      {{"abcdefgh"}},                     // longer than an atom: the whole text is checked
      {{"xyz", "needle"}, {"haystack"}},  // two clauses
      {{"ab"}, {"ab", "zz"}},             // one text fulfils two clauses
      {{"a"}},                            // a one-byte text
      {{"fgh"}},                          // a text that ends another's atom
  };
  struct Case {
    SigmaFieldMap fields;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {{{"message", "nothing"}}, {true, false, false, false, false, false, false}},
      {{{"message", "run whoami now"}}, {true, true, false, false, false, true, false}},
      // The atom of the long text is there, the text is not.
      {{{"message", "zzabcdzz"}}, {true, false, false, false, true, true, false}},
      {{{"message", "zabcdefghz"}}, {true, false, true, false, true, true, true}},
      // Each clause fulfilled by another value.
      {{{"a", "a needle"}, {"b", "the haystack"}}, {true, false, false, true, false, true, false}},
      {{{"a", "needle only"}}, {true, false, false, false, false, false, false}},
      // A text across the border of two values is not in either.
      {{{"a", "who"}, {"b", "ami"}}, {true, false, false, false, false, true, false}},
      // Values are searched folded.
      {{{"message", "WHOAMI"}}, {true, true, false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields));
    EXPECT_EQ(candidates(needs, c.fields), c.expected);
  }
}

// --- the matcher against the plain walk -----------------------------------------------

std::vector<std::string> walk_titles(const std::vector<detection::SecurityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.title.value_or("") + "|" + e.summary);
  return out;
}

std::vector<std::string> plain(const SigmaRuleSet& set, const SigmaFieldMap& fields) {
  return walk_titles(match_sigma_rules(set.rules, fields, SigmaEventContext{}));
}

std::vector<std::string> indexed(SigmaMatcher& matcher, const SigmaFieldMap& fields) {
  return walk_titles(matcher.match(SigmaEvent(fields), SigmaEventContext{}));
}

SigmaRuleList rule_set(const std::vector<std::string>& detections) {
  std::vector<SigmaRule> rules;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    auto rule = compile_sigma_rule(parsed_detection(R"({"title":"r)" + std::to_string(i) +
                                          R"(","logsource":{"product":"macos"},"detection":)" + detections[i] + "}"));
    if (rule) rules.push_back(std::move(*rule));
  }
  return std::make_shared<const SigmaRuleSet>(make_sigma_rule_set(std::move(rules)));
}

TEST(SigmaMatcher, GivesThePlainWalksEventsOnWorkedCases) {
  // The shape of a large hostile policy: long ors of (s_j and not s_j+1), plus a
  // rule that really matches, a keyword rule, and a rule the product gate refuses.
  std::string chain = R"({)";
  std::string condition;
  for (int j = 0; j <= 40; ++j) {
    chain += R"("s)" + std::to_string(j) + R"(":{"CommandLine|endswith":"\\tool)" + std::to_string(j) + R"(.exe"},)";
    if (j < 40) condition += (j == 0 ? "" : " or ") + ("(s" + std::to_string(j) + " and not s" + std::to_string(j + 1) + ")");
  }
  chain += R"("condition":")" + condition + R"("})";
  const SigmaRuleList set = rule_set({
      chain,
      R"({"sel":{"CommandLine|contains":"osascript -e"},"condition":"sel"})",
      R"({"k":["mimikatz","sekurlsa::"],"condition":"k"})",
      R"({"s":{"c":"x"},"f":{"message|contains":"apple"},"condition":"not f"})",
      R"j({"a":{"message|contains":"dup"},"condition":"a and (a or a) and not (not a)"})j",
  });
  ASSERT_EQ(set->rules.size(), 5u);
  SigmaMatcher matcher(set);
  const std::vector<SigmaFieldMap> events = {
      {{"commandline", "c:\\bin\\tool7.exe"}, {"message", "c:\\bin\\tool7.exe"}},
      {{"commandline", "c:\\bin\\tool40.exe"}, {"message", "x"}},
      {{"commandline", "c:\\bin\\TOOL12.EXE apple"}, {"message", "apple pie"}},
      {{"commandline", "osascript -e 'the clipboard'"}, {"message", "dup"}},
      {{"commandline", "run mimikatz"}, {"product", "macos"}},
      {{"commandline", "run mimikatz"}, {"product", "windows"}},
      {{"message", "nothing at all"}},
      {},
  };
  for (const SigmaFieldMap& fields : events) {
    SCOPED_TRACE(testing::PrintToString(fields));
    EXPECT_EQ(indexed(matcher, fields), plain(*set, fields));
  }
  EXPECT_EQ(indexed(matcher, events[0]), (std::vector<std::string>{"r0|r0: c:\\bin\\tool7.exe", "r3|r3: c:\\bin\\tool7.exe"}));
  EXPECT_TRUE(indexed(matcher, events[1]).size() == 1) << "tool40 ends the chain: only the rule without a filter";
}

// Random rules and events over a small alphabet, so that texts meet often, and every
// form of value and condition the engine has.
class RandomSigma {
 public:
  explicit RandomSigma(unsigned seed) : random_(seed) {}

  std::string detection() {
    const int selections = 1 + pick(4);
    std::string out = "{";
    std::vector<std::string> names;
    for (int i = 0; i < selections; ++i) {
      names.push_back((pick(2) == 0 ? "sel_" : "f") + std::to_string(i));
      out += "\"" + names.back() + "\":" + selection() + ",";
    }
    out += R"("condition":")" + condition(names, 3) + R"("})";
    return out;
  }

  SigmaFieldMap event() {
    SigmaFieldMap fields;
    const char* const keys[] = {"commandline", "message", "image", "user"};
    for (const char* key : keys) {
      if (pick(4) != 0) fields[key] = event_text();
    }
    if (pick(3) == 0) fields["message"] = fields["commandline"];
    if (pick(5) == 0) fields["product"] = pick(2) == 0 ? "macos" : "windows";
    return fields;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  std::string text(int longest) {
    static const char* const pieces[] = {"a", "b", "ab", "Ba", "c", "\\\\*", "?", "*", " ", "-", "x\\\\", "é", "\\n"};
    std::string out;
    const int count = pick(longest);
    for (int i = 0; i < count; ++i) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }

  // Raw text, line feeds included.
  std::string event_text() {
    static const char* const pieces[] = {"a", "b", "ab", "Ba", "c", "\\", "*", " ", "-", "x\\", "é", "\n", "?"};
    std::string out;
    const int count = pick(12);
    for (int i = 0; i < count; ++i) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }

  std::string value() {
    switch (pick(12)) {
      case 0: return "null";
      case 1: return std::to_string(pick(3));
      default: return "\"" + text(6) + "\"";
    }
  }

  std::string selection() {
    if (pick(6) == 0) {
      std::string out = "[";
      const int count = 1 + pick(3);
      for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string("\"") + text(5) + "\"";
      return out + "]";
    }
    const char* const fields[] = {"CommandLine", "message", "Image", "user", "absent"};
    const char* const modifiers[] = {"",        "|contains",          "|startswith", "|endswith",
                                     "|contains|all", "|startswith|endswith", "|cased",  "|contains|cased",
                                     "|re",     "|windash|contains",  "|exists",     "|base64offset|contains",
                                     "|fieldref"};
    std::string out = "{";
    const int members = 1 + pick(2);
    const int first_field = pick(5);
    for (int m = 0; m < members; ++m) {
      const std::string modifier = modifiers[pick(static_cast<int>(std::size(modifiers)))];
      out += (m ? "," : "") + std::string("\"") + fields[(first_field + m) % 5] + modifier + "\":";
      if (modifier == "|exists") {
        out += pick(2) == 0 ? "true" : "false";
      } else if (modifier == "|re") {
        out += pick(2) == 0 ? R"("a.b")" : R"("^ab|c$")";
      } else if (modifier == "|fieldref") {
        out += R"("message")";
      } else if (pick(3) == 0) {
        out += "[" + value() + "," + value() + "]";
      } else {
        out += value();
      }
    }
    return out + "}";
  }

  std::string condition(const std::vector<std::string>& names, int depth) {
    const int choice = depth == 0 ? pick(2) : pick(8);
    switch (choice) {
      case 0:
      case 1: return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
      case 2: return "not " + condition(names, depth - 1);
      case 3: return "(" + condition(names, depth - 1) + " and " + condition(names, depth - 1) + ")";
      case 4:
      case 5: return "(" + condition(names, depth - 1) + " or " + condition(names, depth - 1) + " or " +
                     condition(names, depth - 1) + ")";
      case 6: return pick(2) == 0 ? "all of sel_*" : "all of them";
      default: return std::to_string(pick(3)) + (pick(2) == 0 ? " of sel_*" : " of them");
    }
  }

  std::mt19937 random_;
};

TEST(SigmaMatcher, GivesThePlainWalksEventsOnRandomRulesAndEvents) {
  std::size_t matched = 0;
  std::size_t compared = 0;
  std::size_t rules = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomSigma random(seed);
    std::vector<std::string> detections;
    for (int i = 0; i < 12; ++i) detections.push_back(random.detection());
    const SigmaRuleList set = rule_set(detections);
    rules += set->rules.size();
    SigmaMatcher matcher(set);
    for (int e = 0; e < 40; ++e) {
      const SigmaFieldMap fields = random.event();
      const auto expected = plain(*set, fields);
      ASSERT_EQ(indexed(matcher, fields), expected)
          << "seed " << seed << " event " << testing::PrintToString(fields);
      matched += expected.empty() ? 0 : 1;
      ++compared;
    }
  }
  // The cases must not all be trivial either way, nor most rules fail to compile.
  EXPECT_GT(rules, 300u * 12 / 2);
  EXPECT_GT(matched, compared / 50);
  EXPECT_LT(matched, compared - compared / 50);
}

}  // namespace
}  // namespace tarvexo::siem::sigma
