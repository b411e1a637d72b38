#include "inventory/sca/custom_rules.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/text.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::inventory::sca {
namespace {

namespace fs = std::filesystem;

class CustomRules : public ::testing::Test {
 protected:
  CustomRules() {
    test::write_text_file(dir_ / "conf", "PermitRootLogin no\nPort 22\n");
    fs::permissions(dir_ / "conf", fs::perms(0644));
    fs::create_directory(dir_ / "sub");
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  ScaOutcome run(std::string_view type, std::string_view target, std::string_view expected = {},
                 bool negate = false) const {
    return run_custom_sca_rule(type, target, expected, negate);
  }
  test::TempDir dir_;
};

struct OutcomeCase {
  std::string type;
  std::string target;  // relative to the temporary tree unless it starts with "/" or "~"
  std::string expected;
  bool negate;
  ScaOutcome outcome;
};

TEST_F(CustomRules, OutcomesOfTheCheckTypes) {
  const std::string long_name(241 - dir_.path().string().size() - 1, 'a');
  const std::vector<OutcomeCase> cases = {
      {"file_exists", "conf", "", false, {"pass", "exists=true"}},
      {" File_Exists ", "missing", "", false, {"fail", "exists=false"}},
      {"file_exists", "missing", "", true, {"pass", "exists=false (negated)"}},
      {"file_absent", "missing", "", false, {"pass", "absent=true"}},
      {"dir_exists", "sub", "", false, {"pass", "is_dir=true"}},
      {"dir_exists", "conf", "", false, {"fail", "is_dir=false"}},
      {"file_contains", "conf", " Port 22 ", false, {"pass", "contains(Port 22): true"}},
      {"file_contains", "conf", "", false, {"fail", "contains(): false"}},
      {"file_contains", "missing", "x", false, {"fail", "Dosya okunamadı"}},
      {"file_contains", "missing", "x", true, {"pass", "Dosya okunamadı (negated)"}},
      {"file_not_contains", "conf", "", false, {"pass", "not_contains(): true"}},
      {"file_not_contains", "conf", "port", false, {"pass", "not_contains(port): true"}},
      {"file_not_contains", "missing", "x", false, {"pass", "Dosya mevcut değil"}},
      {"file_regex", "conf", "^Port \\d+$", false, {"fail", "regex matched=false"}},
      {"file_regex", "conf", "(?m)^Port \\d+$", false, {"pass", "regex matched=true"}},
      {"file_regex", "missing", "   ", false, {"warn", "Boş regex deseni"}},
      {"file_regex", "conf", "(a)\\1", false, {"warn", "Geçersiz regex deseni"}},
      {"file_not_regex", "conf", "Root", false, {"fail", "not_regex matched=false"}},
      {"file_not_regex", "missing", "x", false, {"pass", "Dosya mevcut değil"}},
      {"file_mode_max", "conf", "0o755", false, {"pass", "mod 0644 <= 0755"}},
      {"file_mode_max", "conf", "0o0o+600", false, {"fail", "mod 0644 <= 0600"}},
      {"file_mode_max", "conf", "rwx", false, {"pass", "mod 0644 <= 0644"}},
      {"file_mode_max", "conf", "0o8", false, {"pass", "mod 0644 <= 0644"}},
      {"file_mode_max", "missing", "0755", false, {"warn", "Dosya bulunamadı"}},
      {"file_exists", "sub/../conf", "", false, {"warn", "Güvensiz dosya yolu reddedildi"}},
      {"no_such_type", "a..b", "", false, {"warn", "Güvensiz dosya yolu reddedildi"}},
      {"file_exists", long_name, "", false, {"warn", "Güvensiz dosya yolu reddedildi"}},
      {" No_Such_Type ", "conf", "", true, {"warn", "Bilinmeyen kontrol türü: no_such_type"}},
      {"file_exists", "  ", "", true, {"warn", "Hedef boş"}},
      {"reg_exists",
       "/HKLM\\Software\\X",
       "",
       false,
       {"warn", "Windows Registry kontrolü yalnızca Windows üzerinde çalışır"}},
      {"reg_sz_eq", "/HKLM\\..\\X", "", false, {"warn", "Güvensiz registry yolu reddedildi"}},
      {"process_running", "/bin/sh", "", false, {"warn", "Güvensiz süreç adı reddedildi"}},
      {"process_running", "/a\\b", "", false, {"warn", "Güvensiz süreç adı reddedildi"}},
      {"sysctl_eq", "/kernel.ostype", "Linux", false, {"pass", "Linux == Linux"}},
      {"sysctl_eq",
       "/kern.no_such_parameter",
       "1",
       false,
       {"warn", "Sysctl parametresi okunamadı"}},
      {"sysctl_eq", "/kernel.ostype", "Darwin", true, {"pass", "Linux == Darwin (negated)"}},
      {"sysctl_eq", "/kernel..ostype", "", false, {"warn", "Güvensiz sysctl hedefi reddedildi"}},
      {"sysctl_regex",
       "//proc/sys/kernel/ostype",
       "^Lin",
       false,
       {"pass", "sysctl regex matched=true (val=Linux)"}},
      {"sysctl_regex", "/kernel.ostype", "[", false, {"warn", "Geçersiz regex deseni"}},
  };
  for (const OutcomeCase& c : cases) {
    // A leading "/" marks a target used as written (registry keys, process and
    // parameter names); the rest live in the temporary tree.
    const std::string target = c.target.starts_with('/') ? c.target.substr(1)
                               : trim(c.target).empty()  ? c.target
                                                         : path(c.target);
    EXPECT_EQ(run(c.type, target, c.expected, c.negate), c.outcome)
        << c.type << " " << target << " " << c.expected;
  }
}

TEST_F(CustomRules, ModeIgnoresSpecialBits) {
  ASSERT_EQ(::chmod(path("conf").c_str(), 04755), 0);
  EXPECT_EQ(run("file_mode_max", path("conf"), "755"), (ScaOutcome{"pass", "mod 0755 <= 0755"}));
  EXPECT_EQ(run("file_mode_max", path("conf"), "644"), (ScaOutcome{"fail", "mod 0755 <= 0644"}));
}

TEST_F(CustomRules, FifoTargetIsUnreadableAtOnce) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(run("file_contains", path("pipe"), "x"), (ScaOutcome{"fail", "Dosya okunamadı"}));
  EXPECT_EQ(run("file_not_regex", path("pipe"), "x"), (ScaOutcome{"pass", "Dosya mevcut değil"}));
  EXPECT_FALSE(read_rule_file_text(path("sub")));
}

TEST_F(CustomRules, FileTextIsCutAtTwoMebibytesAndDecodedLossily) {
  std::string big(kMaxRuleFileBytes - 1, 'a');
  big += "\xff";
  big += "TAIL";
  test::write_text_file(dir_ / "big", big);
  const auto text = read_rule_file_text(path("big"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kMaxRuleFileBytes - 1 + 3);
  EXPECT_TRUE(text->ends_with("a\xEF\xBF\xBD"));
  EXPECT_EQ(run("file_contains", path("big"), "TAIL").status, "fail");
}

TEST(CompileRuleRegex, LimitsAndSyntax) {
  EXPECT_EQ(compile_rule_regex("").error(), "Boş regex deseni");
  EXPECT_EQ(compile_rule_regex("(?=x)").error(), "Geçersiz regex deseni");
  // Compiles under the engine's default budget, not under the rule limits.
  const std::string large = "\\pL{100}";
  {
    re2::RE2::Options defaults;
    defaults.set_log_errors(false);
    ASSERT_TRUE(re2::RE2(large, defaults).ok());
  }
  EXPECT_EQ(compile_rule_regex(large).error(), "Geçersiz regex deseni");
  auto regex = compile_rule_regex("  b+c ");
  ASSERT_TRUE(regex);
  EXPECT_TRUE(re2::RE2::PartialMatch("abbcd", **regex));
}

TEST(SysctlNames, SafetyAndPath) {
  EXPECT_TRUE(is_safe_sysctl_name(" net.ipv4.ip_forward "));
  EXPECT_TRUE(is_safe_sysctl_name("/proc/sys/net/ipv4/ip_forward"));
  EXPECT_FALSE(is_safe_sysctl_name("net/ipv4"));
  EXPECT_FALSE(is_safe_sysctl_name("/proc/sys/../../etc/shadow"));
  EXPECT_FALSE(is_safe_sysctl_name(std::string(129, 'a')));
  EXPECT_FALSE(is_safe_sysctl_name(""));
  EXPECT_EQ(sysctl_proc_path("//net.ipv4.ip_forward"), "/proc/sys/net/ipv4/ip_forward");
  EXPECT_EQ(sysctl_proc_path("/proc/sys/kernel/ostype"), "/proc/sys/kernel/ostype");
}

TEST(ProcessRunning, NamesFoldCaseAndDropExe) {
  std::vector<platform::ProcessInfo> table(2);
  table[0].name = "Sshd";
  table[1].name = "Agent.EXE";
  EXPECT_TRUE(process_table_has(table, "SSHD"));
  EXPECT_TRUE(process_table_has(table, "agent"));
  EXPECT_TRUE(process_table_has(table, "agent.exe"));
  EXPECT_FALSE(process_table_has(table, "agen"));
  EXPECT_FALSE(process_table_has(table, "sshd.exe"));

  // The live table holds this test program under its kernel name.
  std::ifstream comm("/proc/self/comm");
  std::string own;
  std::getline(comm, own);
  EXPECT_EQ(run_custom_sca_rule("process_running", ascii_uppercase(own), "", false),
            (ScaOutcome{"pass", "process(" + ascii_uppercase(own) + ") running=true"}));
  EXPECT_EQ(run_custom_sca_rule("process_running", "no-such-process-x", "", true),
            (ScaOutcome{"pass", "process(no-such-process-x) running=false (negated)"}));
}

CustomScaSubCheck sub(std::string type, std::string target, bool negate = false) {
  return {
      .check_type = std::move(type), .target = std::move(target), .expected = {}, .negate = negate};
}

TEST_F(CustomRules, ConditionsOverSubChecks) {
  CustomScaRule rule;
  rule.id = " grouped ";
  rule.condition = " ANY ";
  for (int i = 0; i < 20; ++i) rule.sub_checks.push_back(sub("file_exists", path("missing")));
  rule.sub_checks[17] = sub("file_exists", path("conf"));  // past the 16th: never looked at
  auto result = evaluate_custom_rule(rule);
  EXPECT_EQ(result.id, "grouped");
  EXPECT_EQ(result.status, "fail");
  EXPECT_TRUE(result.detail.starts_with("condition(any): fail: exists=false; fail: exists=false"));
  std::size_t parts = 0;
  for (std::size_t at = 0; (at = result.detail.find("exists=false", at)) != std::string::npos; ++at)
    ++parts;
  EXPECT_EQ(parts, 16u);

  rule.sub_checks = {sub("file_exists", path("missing")), sub("file_exists", "")};
  rule.condition = "none";
  EXPECT_EQ(evaluate_custom_rule(rule).status, "warn");
  EXPECT_EQ(evaluate_custom_rule(rule).detail,
            "condition(none): fail: exists=false; warn: Hedef boş");
  rule.sub_checks = {sub("file_exists", path("missing")), sub("file_absent", path("conf"))};
  EXPECT_EQ(evaluate_custom_rule(rule).status, "pass");
  rule.negate = true;
  EXPECT_EQ(evaluate_custom_rule(rule).status, "fail");
  EXPECT_TRUE(evaluate_custom_rule(rule).detail.ends_with("absent=false (negated)"));
  rule.negate = false;

  // An unknown condition is shown as given but acts as "all".
  rule.condition = "Most";
  rule.sub_checks = {sub("file_exists", path("conf")), sub("file_exists", "")};
  EXPECT_EQ(evaluate_custom_rule(rule).status, "warn");
  EXPECT_TRUE(
      evaluate_custom_rule(rule).detail.starts_with("condition(most): pass: exists=true; "));
  rule.condition = "";
  rule.sub_checks.push_back(sub("file_exists", path("missing")));
  EXPECT_EQ(evaluate_custom_rule(rule).status, "fail");
  EXPECT_TRUE(evaluate_custom_rule(rule).detail.starts_with("condition(all): "));
  rule.condition = "any";
  EXPECT_EQ(evaluate_custom_rule(rule).status, "pass");
}

TEST_F(CustomRules, RowDefaults) {
  CustomScaRule rule;
  rule.id = "\u00a0rule_ssh_conf ";
  rule.title = " Başlık ";
  rule.check_type = "file_exists";
  rule.target = " " + path("conf") + " ";
  rule.remediation = " düzeltin ";
  auto result = evaluate_custom_rule(rule);
  EXPECT_EQ(result, (ScaCheckResult{.id = "rule_ssh_conf",
                                    .benchmark = "Özel SCA",
                                    .category = "Özel Politika",
                                    .title = "Başlık",
                                    .status = "pass",
                                    .severity = "medium",
                                    .detail = "exists=true",
                                    .remediation = "düzeltin",
                                    .compliance = map_check_to_frameworks("rule_ssh_conf")}));
  rule.severity = " Critical ";
  rule.benchmark = " CIS 9 ";
  rule.category = "Ağ";
  rule.compliance = {"", "KVKK", "KVKK"};
  result = evaluate_custom_rule(rule);
  EXPECT_EQ(result.severity, "critical");
  EXPECT_EQ(result.benchmark, "CIS 9");
  EXPECT_EQ(result.category, "Ağ");
  EXPECT_EQ(result.compliance, rule.compliance);
  rule.severity = "severe";
  EXPECT_EQ(evaluate_custom_rule(rule).severity, "medium");
}

}  // namespace
}  // namespace tarvexo::inventory::sca
