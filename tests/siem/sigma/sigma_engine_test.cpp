#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_condition.hpp"
#include "siem/sigma/sigma_rules.hpp"
#include "siem/sigma/sigma_selection.hpp"

namespace tarvexo::siem::sigma {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A rule for product macos with one selection `sel` and condition "sel".
json::Value rule_with_selection(std::string_view selection, std::string_view condition = "sel") {
  return parsed(std::string(R"({"logsource":{"product":"macos"},"detection":{"sel":)") + std::string(selection) +
                R"(,"condition":")" + std::string(condition) + R"("}})");
}

std::string compile_error(const json::Value& document) {
  auto rule = compile_sigma_rule(document);
  return rule ? std::string() : rule.error().message;
}

bool matches(const SigmaRule& rule, const SigmaFieldMap& fields) {
  return evaluate_sigma_rule(rule, fields, SigmaEventContext{}).has_value();
}

// Whether a one-selection rule matches a map.
bool selection_matches(std::string_view selection, const SigmaFieldMap& fields) {
  auto rule = compile_sigma_rule(rule_with_selection(selection));
  EXPECT_TRUE(rule) << selection << ": " << (rule ? "" : rule.error().message);
  return rule && matches(*rule, fields);
}

std::vector<std::string> pattern_texts(const SigmaVariantList& list) {
  std::vector<std::string> texts;
  for (const auto& m : list) {
    if (const auto* p = std::get_if<SigmaValueMatcher::Pattern>(&m.kind)) {
      texts.push_back(p->pattern.text + (p->pattern.cased ? " cased" : ""));
    }
  }
  return texts;
}

TEST(SigmaValues, WorkedVariantForms) {
  EXPECT_EQ(base64_offset_forms("abc"), (std::vector<std::string>{"YWJj", "FiY", "hYm"}));
  EXPECT_EQ(expand_windash_variants("-enc"),
            (std::vector<std::string>{"-enc", "\u2013enc", "\u2014enc", "\u2015enc", "/enc"}));
  EXPECT_EQ(expand_windash_variants("powershell -nop -w hidden").size(), 5u);
  EXPECT_EQ(expand_windash_variants("powershell -nop")[4], "powershell /nop");

  const auto compiled = [](std::string_view object) {
    auto m = compile_sigma_values(parsed(object));
    EXPECT_TRUE(m) << object;
    return pattern_texts(m->front().values.front());
  };
  EXPECT_EQ(compiled(R"({"c|base64offset|contains":"abc"})"),
            (std::vector<std::string>{"*YWJj* cased", "*FiY* cased", "*hYm* cased"}));
  EXPECT_EQ(compiled(R"({"c|base64":"abc"})"), (std::vector<std::string>{"YWJj cased"}));
  EXPECT_EQ(compiled(R"({"c|windash|contains":"-Enc"})"),
            (std::vector<std::string>{"*-enc*", "*\u2013enc*", "*\u2014enc*", "*\u2015enc*", "*/enc*"}));
  EXPECT_EQ(compiled(R"({"c|startswith|endswith":"ab"})"), std::vector<std::string>{});
  EXPECT_EQ(compiled(R"({"c|contains|startswith":"ab"})"), (std::vector<std::string>{"*ab*"}));
  EXPECT_EQ(compiled(R"({"c":12.5})"), (std::vector<std::string>{"12.5"}));
  EXPECT_EQ(compiled(R"({"c":true})"), (std::vector<std::string>{"true"}));
}

TEST(SigmaValues, WildcardsAndBackslashes) {
  struct Case {
    std::string pattern;
    std::string text;
    bool cased;
    bool expected;
  };
  const Case cases[] = {
      {"a*c", "abc", false, true},
      {"a*c", "ac", false, true},
      {"a?c", "abc", false, true},
      {"a?c", "a\u00e9c", false, true},
      {"a?c", "ac", false, false},
      {R"(a\*c)", "a*c", false, true},
      {R"(a\*c)", "abc", false, false},
      {R"(a\\*c)", R"(a\*c)", false, true},
      {R"(a\\*c)", R"(a\bc)", false, false},
      {R"(a\bc)", R"(a\bc)", false, true},
      {R"(a\)", R"(a\)", false, true},
      {R"(\?)", "?", false, true},
      {R"(\?)", "x", false, false},
      {"ABC", "abc", false, true},
      {"ABC", "abc", true, false},
      {"\u00c9", "\u00e9", false, false},
      {"*", "", false, true},
      {"", "", false, true},
      {"", "x", false, false},
      {"*a*b*", "xxaxxbxx", false, true},
      {"*a*b", "xxaxxbxxc", false, false},
      {"**ab**", "xaby", false, true},
      {"**", "", false, true},
      {"**ab", "xabx", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text, c.cased), c.expected) << c.pattern << " vs " << c.text;
    // The shape-specialised form must agree with the general matcher.
    const SigmaPattern pattern = make_sigma_pattern(c.pattern, c.cased);
    const SigmaFieldMap fields{{"f", c.text}};
    const SigmaEvent event(fields);
    EXPECT_EQ(match_sigma_pattern(pattern, *event.find("f")), c.expected) << c.pattern << " vs " << c.text;
  }
}

TEST(SigmaSelections, FieldModifiersAgainstEvents) {
  struct Case {
    std::string selection;
    SigmaFieldMap fields;
    bool expected;
  };
  const std::string long_text(300, 'x');
  const Case cases[] = {
      {R"({"CommandLine|contains":"whoami"})", {{"commandline", "cmd /c WhoAmI /all"}}, true},
      {R"({"CommandLine|contains|cased":"whoami"})", {{"commandline", "cmd /c WhoAmI /all"}}, false},
      {R"({"c|startswith|endswith":"ab"})", {{"c", "ab"}}, true},
      {R"({"c|startswith|endswith":"ab"})", {{"c", "abxab"}}, true},
      {R"({"c|startswith|endswith":"ab"})", {{"c", "abc"}}, false},
      {R"({"c|startswith|endswith":"ab"})", {{"c", "xab"}}, false},
      {R"({"c|contains|startswith":"b"})", {{"c", "abc"}}, true},
      {R"({"c|endswith":".SH"})", {{"c", "/tmp/x.sh"}}, true},
      {R"({"c":"exact"})", {{"c", "Exact"}}, true},
      {R"({"c":"exact"})", {{"c", "exactly"}}, false},
      // Null: absent or empty, whatever else is given.
      {R"({"c|contains":null})", {}, true},
      {R"({"c":null})", {{"c", ""}}, true},
      {R"({"c":null})", {{"c", "x"}}, false},
      {R"({"c|exists":true})", {{"c", "x"}}, true},
      {R"({"c|exists":true})", {{"c", ""}}, false},
      {R"({"c|exists":false})", {}, true},
      {R"({"c|gt":10})", {{"c", " 11.5 "}}, true},
      {R"({"c|gt":10})", {{"c", "abc"}}, false},
      {R"({"c|lte":"1e1"})", {{"c", "10"}}, true},
      {R"({"c|gt|lt":10})", {{"c", "5"}}, true},
      {R"({"c|cidr":"10.0.0.0/8"})", {{"c", "10.1.2.3"}}, true},
      {R"({"c|cidr":"10.0.0.0/8"})", {{"c", " 10.1.2.3 "}}, true},
      {R"({"c|cidr":"10.0.0.0/8"})", {{"c", "10.1.2.3:80"}}, false},
      {R"({"c|cidr":"10.0.0.0/8"})", {{"c", "::ffff:10.1.2.3"}}, false},
      {R"({"c|cidr":"10.9.9.9/8"})", {{"c", "10.1.2.3"}}, true},
      {R"({"c|cidr":"0.0.0.0/0"})", {{"c", "203.0.113.9"}}, true},
      {R"({"c|cidr":"192.168.1.0/25"})", {{"c", "192.168.1.200"}}, false},
      {R"({"c|cidr":"2001:db8::/32"})", {{"c", "2001:db8:1::5"}}, true},
      {R"({"c|cidr":"2001:db8::/32"})", {{"c", "10.0.0.1"}}, false},
      {R"({"c|cidr":"198.51.100.7"})", {{"c", "198.51.100.7"}}, true},
      {R"({"a|fieldref":"Other"})", {{"a", "Same"}, {"other", "same"}}, true},
      {R"({"a|fieldref|cased":"other"})", {{"a", "Same"}, {"other", "same"}}, false},
      {R"({"a|fieldref":"other"})", {{"a", "x"}}, false},
      {R"({"a|fieldref":"other"})", {{"other", "x"}}, false},
      {R"({"c|re":"^who.mi$"})", {{"c", "WHOAMI"}}, true},
      {R"({"c|re|cased":"^who"})", {{"c", "WHOAMI"}}, false},
      {R"({"c|re":"a.b"})", {{"c", "a\nb"}}, false},
      {R"({"c|re":"(?s)a.b"})", {{"c", "a\nb"}}, true},
      // The literal prefilter in front of the engine keeps its verdicts.
      {R"({"c|re":"invoke-(web)?request\\s+-uri"})", {{"c", "INVOKE-WEBREQUEST  -Uri x"}}, true},
      {R"({"c|re":"invoke-(web)?request\\s+-uri"})", {{"c", "invoke-request -urx"}}, false},
      {R"({"c|re|cased":"Invoke"})", {{"c", "INVOKE"}}, false},
      {R"({"c|re|cased":"Invoke"})", {{"c", "xInvokex"}}, true},
      {R"({"c|re":"caf\u00e9 au"})", {{"c", "CAF\u00c9 AU LAIT"}}, true},
      {R"({"c|re":"^$"})", {{"c", ""}}, true},
      {R"({"c|base64offset|contains":"abc"})", {{"c", "xxFiYxx"}}, true},
      {R"({"c|base64offset|contains":"abc"})", {{"c", "xxfiyxx"}}, false},
      {R"({"c|windash|contains":"-enc"})", {{"c", "powershell \u2014enc ZQB"}}, true},
      {R"({"c|windash|contains":"-enc"})", {{"c", "powershell /ENC ZQB"}}, true},
      {R"({"c|contains|all":["a","b"]})", {{"c", "xaxb"}}, true},
      {R"({"c|contains|all":["a","b"]})", {{"c", "xax"}}, false},
      {R"({"c|all":[]})", {}, true},
      {R"({"c":[]})", {{"c", "x"}}, false},
      {R"({"c":["x","y"]})", {{"c", "y"}}, true},
      {R"({"c|contains":"\u00c9"})", {{"c", "\u00e9"}}, false},
      {R"({"c|contains":"a"})", {}, false},
      {R"({"c|contains":"x*z"})", {{"c", "--XyZ--"}}, true},
      {R"({"c|contains":")" + long_text + R"("})", {{"c", "y" + long_text + "y"}}, true},
      // Several members and list elements.
      {R"({"a":"1","b":"2"})", {{"a", "1"}, {"b", "2"}}, true},
      {R"({"a":"1","b":"2"})", {{"a", "1"}, {"b", "3"}}, false},
      {R"([{"a":"1"},{"b":"2"}])", {{"b", "2"}}, true},
      {R"({})", {{"a", "1"}}, true},
      {R"([])", {{"a", "1"}}, false},
      // Keywords search every value, folded, with wildcards kept.
      {R"(["mimikatz","other"])", {{"x", "run MimiKatz now"}}, true},
      {R"(["mimi*now"])", {{"x", "run MimiKatz now"}}, true},
      {R"(["a?c"])", {{"x", "xxabcxx"}}, true},
      {R"(["a?c"])", {{"x", "xxacxx"}}, false},
      {R"(["one\ntwo"])", {{"a", "ONE"}, {"b", "two"}}, true},
      {R"([42])", {{"x", "id 42"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(selection_matches(c.selection, c.fields), c.expected) << c.selection;
}

TEST(SigmaSelections, CompileErrors) {
  struct Case {
    std::string selection;
    std::string error;
  };
  const Case cases[] = {
      {R"("text")", "selection is not a map or list"},
      {R"(12)", "selection is not a map or list"},
      {R"(null)", "selection is not a map or list"},
      {R"(["a",null])", "mixed selection list"},
      {R"(["a",{}])", "mixed selection list"},
      {R"(["a",[]])", "mixed selection list"},
      {R"({"c|wide":"x"})", "modifier wide"},
      {R"({"c|CONTAINS|Wide":"x"})", "modifier wide"},
      {R"({"c||contains":"x"})", "modifier "},
      {R"({"c|contains|":"x"})", "modifier "},
      {R"({"c|utf16le|base64offset|contains":"x"})", "modifier utf16le"},
      {R"({"c|exists":"yes"})", "exists expects bool"},
      {R"({"c|exists":null})", "exists expects bool"},
      {R"({"c":[["x"]]})", "nested value"},
      {R"({"c":{"a":1}})", "nested value"},
      {R"({"c|re":"a(b"})", "bad regex: missing ): a(b"},
      {R"({"c|re":"(?<=a)b"})", "bad regex: invalid perl operator: (?<"},
      {R"({"c|re":"a{1000}{1000}"})", "bad regex: bad repetition operator: {1000}{1000}"},
      {R"({"c|re":"a{1001}"})", "bad regex: invalid repetition size: {1001}"},
      // Within the engine's own repetition limit, but past the program limit.
      {R"({"c|re":"\\pL{1000}"})", "bad regex: pattern too large - compile failed"},
      {R"({"c|cidr":"nope/8"})", "invalid cidr nope/8"},
      {R"({"c|cidr":"10.0.0.0/x"})", "invalid cidr mask 10.0.0.0/x"},
      {R"({"c|cidr":"10.0.0.0/256"})", "invalid cidr mask 10.0.0.0/256"},
      {R"({"c|cidr":"10.0.0.0/33"})", "cidr prefix out of range 10.0.0.0/33"},
      {R"({"c|cidr":"::/129"})", "cidr prefix out of range ::/129"},
      {R"({"c|cidr":"10.0.0"})", "invalid cidr ip 10.0.0"},
      {R"({"c|gt":"abc"})", "bad number abc"},
      {R"({"c|gt":"inf"})", "bad number inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(rule_with_selection(c.selection)), c.error) << c.selection;
  // Every cidr form that is fine compiles, with blanks around its parts.
  EXPECT_EQ(compile_error(rule_with_selection(R"({"c|cidr":[" 10.0.0.0 / +8 ","::1"]})")), "");
}

TEST(SigmaConditions, ParsePrecedenceAndErrors) {
  const auto shape = [](std::string_view text) -> std::string {
    const auto tokens = tokenize_sigma_condition(text);
    auto parsed = parse_sigma_condition(tokens, 0);
    if (!parsed) return "error: " + parsed.error().message;
    if (parsed->position != tokens.size()) return "trailing";
    const auto print = [](const auto& self, const SigmaCondition& c) -> std::string {
      switch (c.node) {
        case SigmaNode::Selection: return c.name;
        case SigmaNode::AllOf: return "all(" + c.name + ")";
        case SigmaNode::CountOf: return std::to_string(c.count) + "(" + c.name + ")";
        case SigmaNode::Not: return "!" + self(self, *c.terms.front());
        case SigmaNode::And:
        case SigmaNode::Or: {
          std::string out = "[";
          for (const auto& term : c.terms) {
            if (out.size() > 1) out += c.node == SigmaNode::And ? " & " : " | ";
            out += self(self, *term);
          }
          return out + "]";
        }
      }
      return "?";
    };
    return print(print, *parsed->condition);
  };
  struct Case {
    std::string condition;
    std::string expected;
  };
  const Case cases[] = {
      {"a or b and c", "[a | [b & c]]"},
      {"not a and b", "[!a & b]"},
      {"a and b and c", "[a & b & c]"},
      {"a or b or c and d and e or f", "[a | b | [c & d & e] | f]"},
      {"(a and b) and c", "[[a & b] & c]"},
      {"NOT Sel OR Other", "[!sel | other]"},
      {"not not a", "!!a"},
      {"sel(a)", "trailing"},
      {"1 of selection_* and not 1 of filter_*", "[1(selection_*) & !1(filter_*)]"},
      {"all of them", "all(them)"},
      {"all of (", "all(()"},
      {"a b", "trailing"},
      {"a )", "trailing"},
      {"(a", "error: missing )"},
      {")", "error: unexpected )"},
      {"all", "error: expected 'of'"},
      {"all of", "error: missing of-target"},
      {"3", "error: expected 'of'"},
      {"of", "error: unexpected of"},
      {"a or", "error: condition ends early"},
      {"a and", "error: condition ends early"},
      {"not", "error: condition ends early"},
      {"", "error: condition ends early"},
      {" \t\u3000 ", "error: condition ends early"},
      {"18446744073709551615 of x", "18446744073709551615(x)"},
      {"18446744073709551616 of x", "error: bad N of"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.condition), c.expected) << c.condition;
  EXPECT_EQ(tokenize_sigma_condition("Sel_1\u00a0AND(x-y)"), (std::vector<std::string>{"sel_1", "and", "(", "x-y", ")"}));
}

TEST(SigmaConditions, NestingIsCappedAtOneHundredLevels) {
  const auto repeat = [](std::string_view part, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += part;
    return text;
  };
  const auto error = [](const std::string& condition) {
    const auto tokens = tokenize_sigma_condition(condition);
    auto parsed = parse_sigma_condition(tokens, 0);
    return parsed ? std::string() : parsed.error().message;
  };
  EXPECT_EQ(error(repeat("(", 100) + "a" + repeat(")", 100)), "");
  EXPECT_EQ(error(repeat("(", 101) + "a" + repeat(")", 101)), "condition too deep");
  EXPECT_EQ(error(repeat("not ", 100) + "a"), "");
  EXPECT_EQ(error(repeat("not ", 101) + "a"), "condition too deep");
  // A chain is one level however many terms it joins; the level it adds counts.
  EXPECT_EQ(error("a" + repeat(" and a", 5000)), "");
  EXPECT_EQ(error("a" + repeat(" or a", 5000)), "");
  EXPECT_EQ(error(repeat("(", 99) + "a and a" + repeat(")", 99)), "");
  EXPECT_EQ(error(repeat("(", 100) + "a and a" + repeat(")", 100)), "condition too deep");
  EXPECT_EQ(error(repeat("(", 98) + "a or a and a" + repeat(")", 98)), "");
  EXPECT_EQ(error(repeat("(", 99) + "a or a and a" + repeat(")", 99)), "condition too deep");
  EXPECT_EQ(error(repeat("(", 99) + "a and a and not a" + repeat(")", 99)), "condition too deep");
  EXPECT_EQ(error(repeat("(not ", 50) + "a" + repeat(")", 50)), "");
  EXPECT_EQ(error(repeat("(not ", 51) + "a" + repeat(")", 51)), "condition too deep");
  // Far past the cap fails the same way, without exhausting the stack.
  EXPECT_EQ(error(repeat("(", 20000)), "condition too deep");
  EXPECT_EQ(error(repeat("not ", 20000) + "a"), "condition too deep");
  auto rule = compile_sigma_rule(rule_with_selection(R"({"c":"x"})", repeat("not ", 101) + "sel"));
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().message, "condition too deep");
}

TEST(SigmaConditions, ThousandTermChainsCompileAndMatch) {
  // Keyword lists in published rules run to hundreds of terms joined flat.
  constexpr std::size_t kTerms = 1000;
  std::string detection = R"({"logsource":{"product":"macos"},"detection":{)";
  std::string any_of;
  std::string every_of;
  for (std::size_t i = 0; i < kTerms; ++i) {
    const std::string name = "k" + std::to_string(i);
    detection += "\"" + name + R"(":{"f|contains":"v)" + std::to_string(i) + "\"},";
    any_of += (i == 0 ? "" : " or ") + name;
    every_of += (i == 0 ? "" : " AND ") + name;
  }
  const auto compiled = [&](const std::string& condition) {
    auto rule = compile_sigma_rule(parsed(detection + R"("condition":")" + condition + R"("}})"));
    EXPECT_TRUE(rule) << (rule ? "" : rule.error().message);
    return rule;
  };
  auto any = compiled(any_of);
  ASSERT_TRUE(any);
  EXPECT_TRUE(matches(*any, {{"f", "x v999 y"}}));  // only the last term holds
  EXPECT_TRUE(matches(*any, {{"f", "v0"}}));
  EXPECT_FALSE(matches(*any, {{"f", "none"}}));
  auto every = compiled(every_of);
  ASSERT_TRUE(every);
  std::string all_values;
  for (std::size_t i = 0; i < kTerms; ++i) all_values += "v" + std::to_string(i) + " ";
  EXPECT_TRUE(matches(*every, {{"f", all_values}}));
  EXPECT_FALSE(matches(*every, {{"f", "v1 v2 v3"}}));
  auto negated = compiled("not (" + any_of + ")");
  ASSERT_TRUE(negated);
  EXPECT_TRUE(matches(*negated, {{"f", "none"}}));
  EXPECT_FALSE(matches(*negated, {{"f", "v500"}}));
}

TEST(SigmaConditions, EvaluationOverSelections) {
  // Selections s_a and s_b hold, s_c and filter_x do not.
  const std::string detection =
      R"({"s_a":{"f":"a"},"s_b":{"f|contains":"a"},"s_c":{"f":"c"},"filter_x":{"f":"x"},"condition":")";
  const auto holds = [&](std::string_view condition) {
    auto rule = compile_sigma_rule(parsed(R"({"logsource":{"product":"macos"},"detection":)" + detection +
                                          std::string(condition) + R"("}})"));
    EXPECT_TRUE(rule) << condition << (rule ? "" : rule.error().message);
    return rule && matches(*rule, {{"f", "a"}});
  };
  struct Case {
    std::string condition;
    bool expected;
  };
  const Case cases[] = {
      {"s_a and s_b", true},        {"s_a and s_c", false},        {"s_c or s_b", true},
      {"not s_c", true},            {"1 of s_*", true},            {"2 of s_*", true},
      {"3 of s_*", false},          {"all of s_*", false},         {"all of s_?", false},
      {"all of filter_*", false},   {"all of nothing_*", false},   {"0 of filter_*", true},
      {"0 of s_*", false},          {"0 of nothing_*", true},      {"0 of them", false},
      {"1 of them", true},          {"all of them", false},        {"not 1 of filter_*", true},
      {"s_a and not 1 of filter_*", true},  {"s_*", false},        {"them", false},
      {"S_A AND (s_c OR s_b)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(holds(c.condition), c.expected) << c.condition;
}


TEST(SigmaRules, CompileChecksInOrder) {
  struct Case {
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {R"([])", "no detection"},
      {R"({"detection":[]})", "no detection"},
      {R"({"detection":{}})", "condition missing or multiple"},
      {R"({"detection":{"condition":3}})", "condition missing or multiple"},
      {R"({"detection":{"condition":["a","b"]}})", "condition missing or multiple"},
      {R"({"detection":{"condition":[3]}})", "bad condition"},
      {R"({"detection":{"condition":"sel | count() > 5","sel":"bad"}})", "aggregation condition"},
      {R"({"detection":{"condition":"sel","a":"bad","sel":{"c|wide":1}}})", "selection is not a map or list"},
      {R"({"detection":{"condition":"(sel","sel":{}}})", "missing )"},
      {R"({"detection":{"condition":"sel sel","sel":{}}})", "trailing condition tokens"},
      {R"({"detection":{"condition":"sel or Other","sel":{}}})", "condition names unknown selection other"},
      {R"({"detection":{"condition":"all of (","sel":{}}})", "condition names unknown selection ("},
      {R"({"detection":{"condition":"sel","sel":{}},"logsource":{"product":"FreeBSD"}})",
       "unsupported product freebsd"},
      {R"({"detection":{"condition":"sel","sel":{}},"logsource":{"product":"macos","category":"image_load"}})",
       "unsupported category image_load"},
      {R"({"detection":{"condition":"sel","sel":{}},"logsource":{"category":"sshd"}})",
       "unsupported category sshd"},
      {R"({"detection":{"condition":"sel","sel":{}},"logsource":{"product":"windows","category":"dns"}})",
       "unsupported category dns"},
      {R"({"detection":{"condition":"sel","sel":{}},"logsource":{"product":"aws","service":"cloudtrail"}})",
       "unsupported product aws"},
      {R"({"detection":{"condition":"sel","sel":{}},"logsource":{"product":"linux","service":"journald"}})",
       "unsupported service journald"},
      // Fine forms.
      {R"({"detection":{"condition":["sel"],"sel":{},"timeframe":"5m"}})", ""},
      {R"({"detection":{"condition":"1 of x* or all of them","sel":{}}})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(parsed(c.document)), c.error) << c.document;
}

TEST(SigmaRules, LogSourceTagsTitleAndLevel) {
  auto rule = compile_sigma_rule(parsed(
      R"({"title":"  Spaced","level":" High ","tags":["attack.execution","attack.t1059","ATTACK.T1003","attack.t1059.001","attack.t",7],
          "logsource":{"product":" MacOS "},
          "detection":{"Sel":{"a":"1"},"sel":{"a":"2"},"condition":"sel"}})"));
  ASSERT_TRUE(rule) << rule.error().message;
  EXPECT_EQ(rule->title, "  Spaced");
  EXPECT_EQ(rule->level, "high");
  EXPECT_EQ(rule->product, "macos");
  EXPECT_EQ(rule->mitre_ids, (std::vector<std::string>{"T1059", "T1059.001", "T"}));
  EXPECT_EQ(rule->channel, std::nullopt);
  // "Sel" sorts before "sel": the lower-case member wins.
  EXPECT_TRUE(matches(*rule, {{"a", "2"}}));
  EXPECT_FALSE(matches(*rule, {{"a", "1"}}));

  auto windows = compile_sigma_rule(parsed(R"({"detection":{"condition":"s","s":{}},"tags":"attack.t1"})"));
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->product, "windows");
  EXPECT_TRUE(windows->mitre_ids.empty());
  EXPECT_EQ(windows->title, "");
  EXPECT_EQ(windows->level, "");
}

TEST(SigmaRules, CategoryAndServiceTables) {
  using Ids = std::vector<std::uint32_t>;
  EXPECT_EQ(map_sigma_category("process_creation", "windows").value(), (Ids{1, 4688}));
  EXPECT_EQ(map_sigma_category("process_creation", "generic").value(), (Ids{1, 4688}));
  EXPECT_EQ(map_sigma_category("process_creation", "").value(), (Ids{1, 4688}));
  EXPECT_EQ(map_sigma_category("process_creation", "macos").value(), Ids{});
  EXPECT_EQ(map_sigma_category("registry_event", "windows").value(), (Ids{12, 13, 14}));
  EXPECT_EQ(map_sigma_category("sshd", "linux").value(), Ids{});
  EXPECT_EQ(map_sigma_category("image_load", "macos").error().message, "unsupported category image_load");
  EXPECT_EQ(map_sigma_category("sudo", "").error().message, "unsupported category sudo");
  EXPECT_EQ(map_sigma_service("sshd", "").value(), "sshd");
  EXPECT_EQ(map_sigma_service("", "ps_script").value(), "powershell");
  EXPECT_EQ(map_sigma_service("", "process_creation").value(), std::nullopt);
  EXPECT_EQ(map_sigma_service("sysmon", "").value(), "microsoft-windows-sysmon/operational");
  EXPECT_EQ(map_sigma_service("a/b", "").value(), "a/b");
  EXPECT_EQ(map_sigma_service("okta", "").error().message, "unsupported service okta");
}

SigmaRule compiled(std::string_view document) {
  auto rule = compile_sigma_rule(parsed(document));
  EXPECT_TRUE(rule) << document << ": " << (rule ? "" : rule.error().message);
  return rule ? std::move(*rule) : SigmaRule{};
}

TEST(SigmaEvaluation, GatesOfProductEventIdAndChannel) {
  const std::string any = R"("detection":{"s":{"message|contains":"x"},"condition":"s"})";
  const SigmaFieldMap mac{{"product", "macos"}, {"message", "x"}, {"channel", "macOSLog"}};
  const SigmaEventContext none{};
  struct Case {
    std::string logsource;
    SigmaFieldMap fields;
    std::uint32_t event_id;
    bool expected;
  };
  const Case cases[] = {
      {R"({"product":"macos"})", mac, 0, true},
      {R"({"product":"generic"})", mac, 0, true},
      {R"({"product":""})", mac, 0, true},
      {R"({})", mac, 0, false},
      {R"({"product":"linux"})", mac, 0, false},
      {R"({"product":"linux"})", {{"message", "x"}}, 0, true},
      {R"({"product":"macos"})", {{"product", "MACOS"}, {"message", "x"}}, 0, true},
      {R"({"product":"generic","category":"process_creation"})", mac, 0, false},
      {R"({"product":"generic","category":"process_creation"})", mac, 4688, true},
      {R"({"product":"macos","service":"sshd"})", mac, 0, false},
      {R"({"product":"macos","service":"sshd"})", {{"channel", "Local-SSHD-log"}, {"message", "x"}}, 0, true},
      {R"({"product":"macos","service":"security"})", {{"channel", "my-security"}, {"message", "x"}}, 0, false},
      {R"({"product":"macos","service":"security"})", {{"channel", "Security"}, {"message", "x"}}, 0, true},
      {R"({"product":"macos","service":"sshd"})", {{"message", "x"}}, 0, false},
  };
  for (const Case& c : cases) {
    const SigmaRule rule = compiled(R"({"logsource":)" + c.logsource + "," + any + "}");
    EXPECT_EQ(evaluate_sigma_rule(rule, c.fields, SigmaEventContext{c.event_id, {}, {}}).has_value(), c.expected)
        << c.logsource << " event " << c.event_id;
  }
  (void)none;
}

TEST(SigmaEvaluation, TheEventBuilt) {
  const SigmaRule rule = compiled(
      R"({"title":"  Encoded PowerShell ","level":"High","tags":["attack.t1059","attack.t1105"],
          "logsource":{"product":"generic"},"detection":{"s":{"image|endswith":"sh"},"condition":"s"}})");
  const std::string command(500, 'c');
  const SigmaFieldMap fields{{"image", "/bin/zsh"},      {"commandline", command}, {"parentimage", " - "},
                             {"user", " alice "},        {"source_ip", "-"},       {"srcip", "203.0.113.5"},
                             {"processid", "0x1F4"}};
  auto event = evaluate_sigma_rule(rule, fields, SigmaEventContext{4688, "Security", "2026-12-16T10:00:00Z"});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->rule_code, "sigma_match");
  EXPECT_EQ(event->summary, "Encoded PowerShell : " + std::string(240, 'c'));
  EXPECT_EQ(event->command_line, std::string(480, 'c'));
  EXPECT_EQ(event->title, "Encoded PowerShell");
  EXPECT_EQ(event->severity, "high");
  EXPECT_EQ(event->mitre_id, "T1059");
  EXPECT_EQ(event->event_id, 4688u);
  EXPECT_EQ(event->channel, "Security");
  EXPECT_EQ(event->occurred_at, "2026-12-16T10:00:00Z");
  EXPECT_EQ(event->source_ip, "203.0.113.5");
  EXPECT_EQ(event->username, "alice");
  EXPECT_EQ(event->process_name, "/bin/zsh");
  EXPECT_EQ(event->parent_process, std::nullopt);
  EXPECT_EQ(event->pid, 500u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_EQ(event->workstation, std::nullopt);
  EXPECT_EQ(event->logon_type, std::nullopt);

  const SigmaRule bare = compiled(R"({"title":"T","logsource":{"product":"macos"},"detection":{"s":{},"condition":"s"}})");
  auto plain = evaluate_sigma_rule(bare, {{"other", "1"}}, SigmaEventContext{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->summary, "T:");
  EXPECT_EQ(plain->event_id, std::nullopt);
  EXPECT_EQ(plain->severity, "medium");
  EXPECT_EQ(plain->mitre_id, std::nullopt);

  const SigmaRule long_title = compiled(R"({"title":")" + std::string(300, 't') +
                                        R"(","logsource":{"product":"macos"},"detection":{"s":{},"condition":"s"}})");
  auto cut = evaluate_sigma_rule(long_title, {{"message", std::string(300, 'm')}}, SigmaEventContext{});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->summary, std::string(300, 't') + ": " + std::string(98, 'm'));
  EXPECT_EQ(cut->title, std::string(160, 't'));
}

TEST(SigmaEvaluation, LevelsAndProcessIds) {
  const std::pair<std::string, std::string> levels[] = {
      {R"("level":"High",)", "high"},     {R"("level":"critical",)", "critical"},
      {R"("level":"informational",)", "low"}, {R"("level":"low",)", "low"},
      {R"("level":" MEDIUM ",)", "medium"}, {"", "medium"}};
  for (const auto& [member, severity] : levels) {
    const SigmaRule rule =
        compiled("{" + member + R"("logsource":{"product":"macos"},"detection":{"s":{},"condition":"s"}})");
    EXPECT_EQ(evaluate_sigma_rule(rule, {{"a", "1"}}, {})->severity, severity) << member;
  }
  const SigmaRule rule = compiled(R"({"logsource":{"product":"macos"},"detection":{"s":{},"condition":"s"}})");
  const std::pair<std::string, std::optional<std::uint32_t>> pids[] = {
      {"0x1F4", 500u},       {"0X+1f4", 500u},         {" +42 ", 42u},      {"4294967295", 4294967295u},
      {"-1", std::nullopt},  {"4294967296", std::nullopt}, {"0x", std::nullopt}, {"0x+", std::nullopt},
      {"+", std::nullopt},   {"0x100000000", std::nullopt}, {"12a", std::nullopt}, {"0x-1", std::nullopt}};
  for (const auto& [text, pid] : pids) {
    EXPECT_EQ(evaluate_sigma_rule(rule, {{"processid", text}}, {})->pid, pid) << text;
  }
}

TEST(SigmaEvaluation, TheWalkStopsAtThreeMatches) {
  std::vector<SigmaRule> rules;
  for (const char* title : {"one", "two", "three", "four"}) {
    rules.push_back(compiled(std::string(R"({"title":")") + title +
                             R"(","logsource":{"product":"macos"},"detection":{"s":["x"],"condition":"s"}})"));
  }
  const auto events = match_sigma_rules(rules, {{"message", "x"}}, SigmaEventContext{});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].title, "three");
  EXPECT_TRUE(match_sigma_rules({}, {{"message", "x"}}, {}).empty());
}

TEST(SigmaConditions, TheBigramPrecheckNeverRefusesAMatch) {
  // Rules whose literals the event lacks, but whose conditions still hold.
  struct Case {
    std::string detection;
    bool expected;
  };
  const Case cases[] = {
      {R"({"a":{"f|contains":"zebra"},"condition":"not a"})", true},
      {R"({"a":{"f|contains":"zebra"},"b":{"f|contains":"ordinary"},"condition":"a or b"})", true},
      {R"({"a":{"f|contains":"zebra"},"condition":"0 of a*"})", true},
      {R"({"a":{"f|contains":["zebra","ordinary"]},"condition":"a"})", true},
      {R"({"a":[{"f|contains":"zebra"},{"g":null}],"condition":"a"})", true},
      {R"({"a":{"f|contains":"zebra","g|exists":false},"condition":"a"})", false},
      {R"({"a":{"f|contains|all":["ordinary","line"]},"condition":"a"})", true},
      {R"({"a":{"f|contains|all":["ordinary","zebra"]},"condition":"a"})", false},
      {R"({"a":{"f|startswith|endswith":"an"},"condition":"not a"})", true},
      {R"({"k":["ordinary\nsecond"],"condition":"k"})", false},
      {R"({"k":["line\nsecond"],"condition":"k"})", true},
      {R"({"a":{"f|contains|cased":"ORDINARY"},"condition":"a"})", true},
      {R"({"a":{"f|re":"zeb?ra|ordinary"},"condition":"a"})", true},
  };
  const SigmaFieldMap fields{{"f", "an ORDINARY line"}, {"h", "second"}};
  for (const Case& c : cases) {
    const SigmaRule rule = compiled(R"({"logsource":{"product":"macos"},"detection":)" + c.detection + "}");
    EXPECT_EQ(matches(rule, fields), c.expected) << c.detection;
  }
}

}  // namespace
}  // namespace tarvexo::siem::sigma
