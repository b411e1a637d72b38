// Sigma matching on unified-log lines: 200 compiled rules that all pass the log's
// gates (product macos or generic), a mix of contains, startswith, endswith,
// keyword, regular-expression and windash tests, against lines of which few match.
// The figure to watch is items_per_second (log lines per second, one core).
// Recorded (release build, one pinned core of a shared 8-core machine under load, CPU
// time, median of 5): the mix about 295k lines/s through the matcher a pass uses
// (218k to 223k before rules were skipped by the one literal search; the plain walk
// of every rule in full now 133k); the regular-expression kind alone about 88k
// (nothing to skip: the plain walk 92k), every other kind alone 410k to 480k.
// A hostile policy of 200 rules each an or of 300 (s_j and not s_j+1) terms: about
// 490k lines/s (the plain walk 170), compiled with its index in about 0.22 s; rules
// as published collections write them: about 500k (the plain walk 93k). The one
// search over a line for the hostile policy's 60,000 texts: 370 ns in the
// Aho-Corasick index (built in 0.08 s); RE2's set of the same texts is as fast but
// does not compile within the engine's default memory budget. The hostile policy
// holds 6.4 MiB of document texts, 60 MiB of compiled rules and a 3.2 MiB index
// (parsed, while the policy is read, its documents take 21 MiB).

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <chrono>
#include <deque>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/text.hpp"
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

// Matches the log lines one a benchmark iteration, through the matcher a pass uses or,
// when `plain`, the walk that evaluates every rule in full.
void match_log_lines(benchmark::State& state, const sigma::SigmaRuleList& rules, bool plain) {
  const std::vector<std::string> lines = log_lines();
  sigma::SigmaMatcher matcher(rules);
  std::size_t matches = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    const sigma::SigmaFieldMap fields{{"product", "macos"}, {"commandline", line}, {"message", line}};
    auto events = plain ? sigma::match_sigma_rules(rules->rules, fields, {}) : match_sigma_on_log_line(matcher, fields);
    matches += events.size();
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["matches_per_line"] = benchmark::Counter(static_cast<double>(matches) / static_cast<double>(i));
}

void BM_SigmaRulesOnUnifiedLogLines(benchmark::State& state) {
  const std::string version = "bench-" + std::to_string(state.range(0));
  std::vector<json::Value> documents;
  const auto only = state.range(0);
  for (int i = 0; i < kRules; ++i) documents.push_back(rule(i, only < 0 ? i % 8 : static_cast<int>(only)));
  const sigma::SigmaRuleList rules = sigma::compiled_sigma_rules(version, documents);
  if (rules->rules.size() != kRules) {
    state.SkipWithError("not every rule compiled");
    return;
  }
  match_log_lines(state, rules, state.range(1) == 1);
}
// First argument -1: the mix; 0 to 7: all 200 rules of one kind of the mix; 8: rules
// that the product gate refuses (what a line costs before any rule is matched).
// Second argument 0: the matcher a pass uses; 1: the plain walk, every rule in full.
BENCHMARK(BM_SigmaRulesOnUnifiedLogLines)->ArgsProduct({benchmark::CreateDenseRange(-1, 8, 1), {0}});
BENCHMARK(BM_SigmaRulesOnUnifiedLogLines)->Args({-1, 1})->Args({4, 1});

// A hostile policy's shape: 200 rules, each an or of 300 (s_j and not s_j+1) terms over
// CommandLine|endswith with values no line holds.
constexpr int kChainTerms = 300;

json::Value chain_rule(int r) {
  json::Value detection = json::Value::object();
  std::string condition;
  for (int j = 0; j <= kChainTerms; ++j) {
    detection["s_" + std::to_string(j)] = {
        {"CommandLine|endswith", "\\r" + std::to_string(r) + "\\t" + std::to_string(j) + ".bin"}};
    if (j < kChainTerms) {
      condition += (j == 0 ? "" : " or ") + ("(s_" + std::to_string(j) + " and not s_" + std::to_string(j + 1) + ")");
    }
  }
  detection["condition"] = condition;
  return {{"title", "chain " + std::to_string(r)}, {"logsource", {{"product", "macos"}}}, {"detection", detection}};
}

// Rules as published collections write them: a few contains or endswith values a
// field, one or two fields a selection, sometimes a filter.
json::Value published_rule(int i) {
  const std::string n = std::to_string(i);
  const char* const tools[] = {"osascript", "security", "launchctl", "defaults", "dscl", "sqlite3", "curl", "nscurl"};
  const std::string tool = tools[i % std::size(tools)];
  json::Value selection = {{"Image|endswith", {"/" + tool, "/" + tool + n}},
                           {"CommandLine|contains", {" -e ", " dump-keychain" + n, "TCC.db" + n, " -w " + n}}};
  json::Value detection = {{"selection", selection}, {"condition", "selection"}};
  if (i % 3 == 0) {
    detection["filter"] = {{"CommandLine|contains", {"/Library/Apple/", "com.apple." + n}}};
    detection["condition"] = "selection and not filter";
  }
  if (i % 5 == 0) detection["keywords"] = json::Value::array({"payload-" + n, "implant" + n});
  if (i % 5 == 0) detection["condition"] = "selection or keywords";
  return {{"title", "published " + n}, {"level", "medium"}, {"logsource", {{"product", "macos"}}},
          {"detection", detection}};
}

std::vector<json::Value> documents_of(json::Value (*make)(int)) {
  std::vector<json::Value> documents;
  for (int i = 0; i < kRules; ++i) documents.push_back(make(i));
  return documents;
}

// 0: the hostile shape; 1: the published kind. Lines per second through the matcher
// (arg 1 of the pair 0) or through the plain walk that evaluates every rule in full
// (1), which is what a pass did before.
void BM_SigmaPolicyShapes(benchmark::State& state) {
  const bool hostile = state.range(0) == 0;
  const std::vector<json::Value> documents = documents_of(hostile ? chain_rule : published_rule);
  const sigma::SigmaRuleList rules = sigma::compiled_sigma_rules(hostile ? "shape-hostile" : "shape-published",
                                                                 documents);
  if (rules->rules.size() != kRules) {
    state.SkipWithError("not every rule compiled");
    return;
  }
  match_log_lines(state, rules, state.range(1) == 1);
}
BENCHMARK(BM_SigmaPolicyShapes)->Args({0, 0})->Args({1, 0})->Args({1, 1});
// The hostile shape under the plain walk takes milliseconds a line: a few suffice.
BENCHMARK(BM_SigmaPolicyShapes)->Args({0, 1})->Iterations(200);

// Compiling the hostile policy and building its index: once per policy.
void BM_CompileHostilePolicy(benchmark::State& state) {
  const std::vector<json::Value> documents = documents_of(chain_rule);
  for (auto _ : state) {
    std::vector<sigma::SigmaRule> compiled;
    for (const json::Value& document : documents) compiled.push_back(std::move(*sigma::compile_sigma_rule(document)));
    auto set = sigma::make_sigma_rule_set(std::move(compiled));
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_CompileHostilePolicy)->Unit(benchmark::kMillisecond)->Iterations(3);

// Heap bytes in use (the allocator's own count).
double heap_in_use() { return static_cast<double>(mallinfo2().uordblks); }

// What the hostile policy holds in memory: its documents parsed (while the policy is
// read), as the texts the policy keeps, and its compiled rules with their index.
void BM_HostilePolicyMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = heap_in_use();
    std::vector<json::Value> documents = documents_of(chain_rule);
    const double parsed = heap_in_use();
    const SigmaRuleDocuments kept(documents);
    const double texts = heap_in_use();
    std::vector<sigma::SigmaRule> compiled;
    for (std::size_t i = 0; i < kept.size(); ++i) compiled.push_back(std::move(*sigma::compile_sigma_rule(kept[i])));
    const double rules = heap_in_use();
    auto set = sigma::make_sigma_rule_set(std::move(compiled));
    state.counters["parsed_MiB"] = (parsed - before) / (1 << 20);
    state.counters["kept_MiB"] = (texts - parsed) / (1 << 20);
    state.counters["rules_MiB"] = (rules - texts) / (1 << 20);
    state.counters["index_MiB"] = (heap_in_use() - rules) / (1 << 20);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_HostilePolicyMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The one search for the hostile policy's 60,000 texts in a folded line: the
// Aho-Corasick index against RE2's set of the same texts (arg 1: with the engine's
// default memory budget; 2: with a budget of 1 GiB). Counters: the seconds and the
// resident bytes the index or the set took to build.
void BM_LiteralSearch(benchmark::State& state) {
  const std::vector<json::Value> documents = documents_of(chain_rule);
  const sigma::SigmaRuleList rules = sigma::compiled_sigma_rules("shape-hostile", documents);
  const std::vector<std::string> lines = log_lines();
  std::deque<sigma::SigmaEvent> events;
  std::vector<std::string> folded;
  for (const auto& line : lines) {
    const sigma::SigmaEvent::Field fields[] = {{"commandline", line}};
    events.emplace_back(fields);
    folded.push_back(ascii_lowercase(line));
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t i = 0;
  if (state.range(0) == 0) {
    std::vector<sigma::SigmaNeed> needs;
    for (const auto& rule : rules->rules) needs.push_back(sigma::sigma_condition_need(*rule.condition));
    const sigma::SigmaLiteralIndex index = sigma::build_sigma_literal_index(needs);
    state.counters["build_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sigma::SigmaCandidates candidates;
    for (auto _ : state) {
      candidates.find(index, events[i++ % events.size()]);
      benchmark::DoNotOptimize(candidates);
    }
  } else {
    RE2::Options options;
    if (state.range(0) == 2) options.set_max_mem(std::int64_t{1} << 30);
    RE2::Set set(options, RE2::UNANCHORED);
    for (const std::string& literal : rules->literals.literals) set.Add(RE2::QuoteMeta(literal), nullptr);
    if (!set.Compile()) {
      state.SkipWithError("the set does not compile");
      return;
    }
    state.counters["build_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<int> found;
    RE2::Set::ErrorInfo error{};
    for (auto _ : state) {
      found.clear();
      if (!set.Match(folded[i++ % folded.size()], &found, &error) && error.kind != RE2::Set::kNoError) {
        state.SkipWithError("the set ran out of memory");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LiteralSearch)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
