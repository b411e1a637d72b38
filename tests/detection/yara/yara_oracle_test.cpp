// The engine side by side with the `yara` command on a table of rules and small
// samples: the same verdicts, and the same offsets and lengths for every string of a
// matching rule (regular expressions: verdicts only). The table keeps to what both
// read alike; rule references, module fields, counts of 512 and more, open-ended or
// wide jumps and the other differences the engine intends are left out; so is
// base64wide, which here searches the Base64 text of the wide needle where yara
// searches the wide form of the Base64 text. A string that only an "at" reads is
// searched by yara only at that offset, so such strings are also counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "detection/yara/conditions.hpp"
#include "detection/yara/rules.hpp"
#include "detection/yara/string_matching.hpp"
#include "host/command_runner.hpp"
#include "foundation/encoding.hpp"
#include "support/temp_dir.hpp"
#include "yara_test_support.hpp"

namespace tarvexo::detection::yara {

void PrintTo(const StringMatch& match, std::ostream* out) { *out << match.offset << "+" << match.length; }

namespace {

constexpr std::string_view kRules = R"(
rule text_plain { strings: $a = "Hello" condition: $a }
rule text_nocase { strings: $a = "hello" nocase condition: #a >= 2 }
rule text_wide { strings: $a = "Hello" wide condition: $a }
rule text_wide_ascii { strings: $a = "Hello" wide ascii condition: $a }
rule ascii_fullword { strings: $a = "hello" fullword ascii nocase condition: $a }
rule fullword_plain { strings: $a = "World" fullword condition: any of them }
rule escapes { strings: $a = "tab\there \"q\" \x41\x42" condition: $a }
rule xor_all { strings: $a = "secret" xor condition: $a }
rule xor_range { strings: $a = "secret" xor(0x10-0x30) condition: $a }
rule xor_single { strings: $a = "secret" xor(0x55) condition: $a }
rule xor_wide { strings: $a = "secret" xor wide ascii condition: $a }
rule b64 { strings: $a = "malicious payload" base64 condition: $a }
rule b64_short { strings: $a = "abc" base64 condition: $a }
rule hex_fixed { strings: $a = { 4D 5A ?? 00 } condition: $a at 0 }
rule hex_jump { strings: $a = { 48 65 [2-4] 6F } condition: $a }
rule hex_jump_exact { strings: $a = { 57 [3] 6C 64 } condition: $a }
rule hex_alt { strings: $a = { 48 ( 65 | 45 ) 6C } condition: $a }
rule hex_alt_nested { strings: $a = { 73 ( 65 ( 63 | 43 ) | 45 43 ) 72 } condition: $a }
rule hex_nibble { strings: $a = { 4? 6? 6C } condition: #a > 0 }
rule counts { strings: $a = "l" condition: #a > 3 and #a < 512 }
rule count_exact { strings: $a = "Hello" condition: #a == 2 }
rule at_in { strings: $a = "World" $b = "DOS" condition: $a in (0..100) and not $b at 0 and #b == 1 }
rule at_offset { strings: $a = "cannot" condition: $a at 13 }
rule n_of { strings: $a = "Hello" $b = "World" $c = "absent" condition: 2 of ($a, $b, $c) }
rule all_of { strings: $a1 = "Hello" $a2 = "World" condition: all of ($a*) }
rule any_of { strings: $a = "zzz" $b = "Hello" condition: any of them }
rule all_of_them { strings: $a = "Hello" $b = "absent" condition: all of them }
rule offsets { strings: $a = "o" condition: @a > 3 and !a == 1 }
rule filesize_small { condition: filesize < 1KB }
rule filesize_empty { condition: filesize == 0 }
rule filesize_mb { condition: filesize < 1MB and filesize > 2 }
rule uint_mz { condition: uint16(0) == 0x5A4D }
rule uint_pe { condition: uint16(0) == 0x5A4D and uint32(uint32(0x3C)) == 0x00004550 }
rule uint_be { condition: uint32be(0) == 0x7F454C46 }
rule uint8_first { condition: uint8(0) == 0x4D or uint16be(0) == 0x7F45 }
rule regex_simple { strings: $a = /Hel+o/ condition: $a }
rule regex_nocase { strings: $a = /dos mode/i condition: $a }
rule regex_bytes { strings: $a = /\x4D\x5A/ condition: $a }
rule regex_class { strings: $a = /[0-9]{3}-[0-9]{4}/ condition: $a }
private rule hidden { strings: $a = "Hello" condition: $a }
rule logic { strings: $a = "Hello" $b = "nothing" condition: ($a and not $b) or filesize > 100000 }
)";

// Regular expressions with braces and double quotes in them, and with a modifier word
// right after the closing slash; each is followed by a plain rule, which must still
// be read.
constexpr std::string_view kRegexFormRules = R"(
rule regex_open_brace { strings: $r = /\$\{jndi:/ condition: $r }
rule after_open_brace { strings: $a = "Hello" condition: $a }
rule regex_close_brace { strings: $r = /ldap:\/\/x\}/ condition: $r }
rule regex_braces { strings: $r = /\{\{/ condition: $r }
rule regex_quote { strings: $r = /say "hi/ condition: $r }
rule regex_quote_brace { strings: $r = /"\}/ condition: $r }
rule after_quote { strings: $a = "World" condition: $a }
rule regex_nocase_word { strings: $r = /hello world/ nocase condition: #r >= 1 }
rule regex_fullword_word { strings: $r = /hello/ fullword condition: $r }
rule regex_fullword_absent { strings: $r = /ello/ fullword condition: $r }
rule regex_ascii_word { strings: $r = /DOS mode/ ascii condition: $r }
rule regex_private_word { strings: $r = /cannot be/ private condition: $r }
rule regex_flags_then_words { strings: $r = /hello.world/is fullword ascii condition: $r }
rule regex_words_then_words { strings: $r = /say "HI/ nocase fullword private condition: $r }
rule after_words { strings: $a = "Hello" $b = "World" condition: $a and $b }
)";

constexpr std::string_view kGlobalRules = R"(
global rule needs_hello { strings: $h = "Hello" condition: $h }
rule after_global { strings: $w = "World" condition: $w }
rule plain_true { condition: true }
)";

std::string xor_encoded(std::string_view text, std::uint8_t key) {
  std::string out;
  for (char c : text) out += static_cast<char>(c ^ key);
  return out;
}

std::map<std::string, std::string> samples() {
  std::map<std::string, std::string> out;
  out["text"] = "MZ\x90" + std::string(1, '\0') + "This program cannot be run in DOS mode.\n"
                "Hello World, hello world, HELLO-world helloworld _hello_ Hello\n"
                "tab\there \"q\" AB 555-1234 " + widen_bytes("Hello") + " " + xor_encoded("secret", 0x20) + " " +
                xor_encoded("secret", 0x55) + " " + xor_encoded("sECRET", 0x07) + " " + xor_encoded(widen_bytes("secret"), 0x11) +
                " secret " + base64_encode(as_bytes("malicious payload"), Base64Padding::required) + " x" +
                base64_encode(as_bytes("xmalicious payload"), Base64Padding::required) + " " +
                base64_encode(as_bytes(widen_bytes("malicious payload")), Base64Padding::required) +
                " YWJj sec seCr sEEr He__o ${jndi:ldap://x} they say \"hi\" {{x}}";
  std::string pe(0x100, '\0');
  pe.replace(0, 2, "MZ");
  pe[0x3C] = '\x40';
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  pe += "Hello from a PE, World";
  out["pe"] = pe;
  out["elf"] = std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(40, '\0') + "HeLLo Hello";
  out["empty"] = "";
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 6000; ++i) noise += static_cast<char>(random() % 256);
  for (std::size_t at : {100u, 1700u, 4000u}) noise.replace(at, 5, "Hello");
  noise.replace(2500, 12, xor_encoded("secret", 0x2A) + xor_encoded("secret", 0x99));
  out["noise"] = noise;
  return out;
}

using StringOffsets = std::map<std::string, std::set<StringMatch>>;
struct Verdicts {
  std::set<std::string> rules;
  std::map<std::string, StringOffsets> strings;  // by rule
};

// yara -s -L prints "<rule> <path>" and then "0x<offset>:<length>:$<name>: <data>".
Verdicts parse_yara_output(const std::string& output) {
  Verdicts verdicts;
  std::istringstream lines(output);
  std::string line;
  std::string rule;
  while (std::getline(lines, line)) {
    if (line.starts_with("0x")) {
      auto first = line.find(':');
      auto second = line.find(':', first + 1);
      auto third = line.find(':', second + 1);
      if (first == std::string::npos || second == std::string::npos || third == std::string::npos) continue;
      StringMatch match{std::stoull(line.substr(2, first - 2), nullptr, 16),
                        std::stoull(line.substr(first + 1, second - first - 1))};
      verdicts.strings[rule][line.substr(second + 1, third - second - 1)].insert(match);
    } else if (auto space = line.find(' '); space != std::string::npos) {
      rule = line.substr(0, space);
      verdicts.rules.insert(rule);
    }
  }
  return verdicts;
}

Verdicts engine_verdicts(std::string_view source, std::string_view sample) {
  Verdicts verdicts;
  auto rules = parse_yara_rules(source);
  auto buffer = test::yara_bytes(sample);
  for (const std::string& name : match_yara_rules(buffer, rules)) verdicts.rules.insert(name);
  for (const YaraRule& rule : rules) {
    if (!verdicts.rules.contains(rule.name)) continue;
    for (const YaraString& string : rule.strings) {
      if (std::holds_alternative<RegexPattern>(string.pattern)) continue;
      for (const StringMatch& match : collect_string_matches(buffer, string)) {
        verdicts.strings[rule.name][string.name].insert(match);
      }
    }
  }
  return verdicts;
}

bool yara_available() {
  auto output = run_system_command(Command{.program = "yara", .args = {"--version"}}, 10, "");
  return output.exited_normally && output.exit_code == 0;
}

class YaraOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (yara_available()) return;
    // CI installs the package (scripts/setup), so there a missing oracle is a failure.
    if (std::getenv("CI") != nullptr) FAIL() << "the yara command is needed (scripts/setup installs it)";
    GTEST_SKIP() << "the yara command is not installed";
  }

  void compare(std::string_view source) {
    test::TempDir dir;
    auto rules_path = dir / "rules.yar";
    std::ofstream(rules_path) << source;
    // One rule a line: every rule of the table must be read.
    ASSERT_EQ(parse_yara_rules(source).size(), static_cast<std::size_t>(std::ranges::count(source, '\n')) - 1);
    std::set<std::string> regex_strings;
    for (const YaraRule& rule : parse_yara_rules(source)) {
      for (const YaraString& string : rule.strings) {
        if (std::holds_alternative<RegexPattern>(string.pattern)) regex_strings.insert(rule.name + string.name);
      }
    }
    for (const auto& [name, sample] : samples()) {
      auto sample_path = dir / name;
      std::ofstream(sample_path, std::ios::binary) << sample;
      auto output = run_command_capturing_output(
          Command{.program = "yara", .args = {"-s", "-L", rules_path.string(), sample_path.string()}}, 60, 1 << 20);
      ASSERT_TRUE(output.exited_normally && output.exit_code == 0) << name;
      Verdicts want = parse_yara_output(output.stdout_bytes);
      Verdicts got = engine_verdicts(source, sample);
      EXPECT_EQ(got.rules, want.rules) << name;
      for (const auto& rule : got.rules) EXPECT_TRUE(want.rules.contains(rule)) << name << ": only the engine matches " << rule;
      for (const auto& rule : want.rules) EXPECT_TRUE(got.rules.contains(rule)) << name << ": only yara matches " << rule;
      for (const auto& [rule, strings] : want.strings) {
        for (const auto& [string, matches] : strings) {
          if (!got.rules.contains(rule) || regex_strings.contains(rule + string)) continue;
          EXPECT_EQ(got.strings[rule][string], matches) << name << " " << rule << " " << string;
        }
      }
      for (const auto& [rule, strings] : got.strings) {
        for (const auto& [string, matches] : strings) {
          if (!want.rules.contains(rule)) continue;
          EXPECT_EQ(want.strings[rule][string], matches) << name << " " << rule << " " << string;
        }
      }
    }
  }
};

TEST_F(YaraOracle, RulesAgreeOnEverySample) { compare(kRules); }

TEST_F(YaraOracle, GlobalRulesAgreeOnEverySample) { compare(kGlobalRules); }

TEST_F(YaraOracle, RegexFormsAgreeOnEverySample) { compare(kRegexFormRules); }

}  // namespace
}  // namespace tarvexo::detection::yara
