// Sigma matching on unified-log lines: 200 compiled rules that all pass the log's
// gates (product macos or generic), a mix of contains, startswith, endswith,
// keyword, regular-expression and windash tests, against lines of which few match.
// The figure to watch is items_per_second (log lines per second, one core).
// Recorded (release build, one pinned core of a shared 8-core machine under load):
// the mix about 218k lines/s (median of 5; single runs 154k to 229k); the
// regular-expression kind alone about 96k, every other kind alone 184k to 614k.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_rules.hpp"
#include "siem/unified_log.hpp"

namespace {
using namespace tarvexo;
using namespace tarvexo::siem;

constexpr int kRules = 200;
constexpr std::size_t kLines = 512;

json::Value rule(int i, int kind) {
  const std::string n = std::to_string(i);
  const std::string product = kind == 8 ? "linux" : i % 2 == 0 ? "macos" : "generic";
  std::string detection;
  switch (kind) {
    case 0:
      detection = R"({"sel":{"CommandLine|contains":["/tmp/.stage)" + n + R"(/", "--payload-)" + n +
                  R"("]},"condition":"sel"})";
      break;
    case 1:
      detection = R"({"sel":{"CommandLine|startswith":"/usr/local/bin/agent)" + n +
                  R"("},"filter":{"Message|contains":"apple"},"condition":"sel and not filter"})";
      break;
    case 2:
      detection = R"({"sel":{"Message|endswith":[".dylib)" + n + R"(", "exfil)" + n + R"("]},"condition":"sel"})";
      break;
    case 3:
      detection = R"({"keywords":["implant)" + n + R"(", "beacon-)" + n + R"(*ready"],"condition":"keywords"})";
      break;
    case 4:
      detection = R"({"sel":{"CommandLine|re":"curl\\s+-s[kL]*\\s+https?://c2-)" + n +
                  R"(\\.example"},"condition":"sel"})";
      break;
    case 5:
      detection = R"({"sel":{"CommandLine|windash|contains":" -exfil)" + n + R"( "},"condition":"sel"})";
      break;
    case 6:
      detection = R"({"sel_a":{"CommandLine|contains|all":["osascript", "keychain)" + n +
                  R"("]},"sel_b":{"Message|contains":"security dump-keychain )" + n +
                  R"("},"condition":"1 of sel_*"})";
      break;
    case 8:
    default:
      detection = R"({"sel":{"CommandLine|contains":"sudo"},"tool":{"CommandLine|contains":"chmod +s /tmp/x)" + n +
                  R"("},"condition":"sel and tool"})";
      break;
  }
  auto value = json::parse(R"({"title":"rule )" + n + R"(","level":"high","logsource":{"product":")" + product +
                           R"("},"detection":)" + detection + "}");
  return value ? *value : json::Value();
}

std::vector<std::string> log_lines() {
  const char* const processes[] = {"sshd", "sudo", "launchd", "tccd", "opendirectoryd", "loginwindow"};
  const char* const messages[] = {
      "Accepted publickey for admin from 198.51.100.4 port 52144 ssh2: ED25519 SHA256:0a1b2c3d4e5f",
      "admin : TTY=ttys001 ; PWD=/Users/admin ; USER=root ; COMMAND=/usr/bin/log show --last 3m",
      "Service exited with abnormal code: 1 (com.apple.mdworker.shared.0B000000-0000-0000-0000-000000000000)",
      "Handling access request to kTCCServiceSystemPolicyAllFiles, from Sub:{/usr/libexec/mdworker}",
      "Failed password for invalid user oracle from 203.0.113.77 port 40022 ssh2",
      "Authentication succeeded for user admin; session started on console",
      "/usr/bin/curl -s https://updates.example.org/feed.xml -o /tmp/feed.xml"};
  std::mt19937 random(7);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kLines; ++i) {
    std::string line = "2026-12-16 13:01:" + std::to_string(10 + i % 50) + ".482913+0000  mac-17 " +
                       processes[random() % std::size(processes)] + "[" + std::to_string(300 + i) +
                       "]: " + messages[random() % std::size(messages)];
    // A few lines that some rule matches.
    if (i % 97 == 0) line += " implant" + std::to_string(3 + 8 * (i % 20));
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_SigmaRulesOnUnifiedLogLines(benchmark::State& state) {
  const std::string version = "bench-" + std::to_string(state.range(0));
  std::vector<json::Value> documents;
  const auto only = state.range(0);
  for (int i = 0; i < kRules; ++i) documents.push_back(rule(i, only < 0 ? i % 8 : static_cast<int>(only)));
  const sigma::SigmaRuleList rules = sigma::compiled_sigma_rules(version, documents);
  if (rules->size() != kRules) {
    state.SkipWithError("not every rule compiled");
    return;
  }
  const std::vector<std::string> lines = log_lines();
  std::size_t matches = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    auto events = match_sigma_on_log_line(*rules, {{"product", "macos"}, {"commandline", line}, {"message", line}});
    matches += events.size();
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["matches_per_line"] = benchmark::Counter(static_cast<double>(matches) / static_cast<double>(i));
}
// -1: the mix; 0 to 7: all 200 rules of one kind of the mix; 8: rules that the product
// gate refuses (what a line costs before any rule is matched).
BENCHMARK(BM_SigmaRulesOnUnifiedLogLines)->Arg(-1)->DenseRange(0, 8);

}  // namespace
