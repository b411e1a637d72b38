// The heaviest compliance pass a policy can ask for: the 25 built-in checks
// (their probes answered at once by the probe table) and 50 custom rules of 16
// "file_regex" sub-checks each, every one reading a 2 MiB file and scanning all
// of it (the expression never matches). Target: under 10 s a pass on one core.
// Measured (debug build, `taskset -c 0`): 6.7 s a pass, 6.2 s of it on the processor.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inventory/probe_runner.hpp"
#include "inventory/sca/custom_rules.hpp"
#include "inventory/sca/sca_checks.hpp"

namespace {
namespace fs = std::filesystem;
using tarvexo::inventory::ScopedProbeTable;
using tarvexo::inventory::sca::kMaxRuleFileBytes;
using tarvexo::inventory::sca::kMaxSubChecks;
using tarvexo::inventory::sca::CustomScaRule;

constexpr int kRules = 50;

class Files {
 public:
  Files() {
    std::string pattern = (fs::temp_directory_path() / "tarvexo-sca-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::string text;
    for (int line = 0; text.size() < kMaxRuleFileBytes; ++line) {
      text += "setting_" + std::to_string(line) + " = value " + std::to_string(line * 7919) +
              " # Ayar açıklaması\n";
    }
    for (std::size_t i = 0; i < kMaxSubChecks; ++i) {
      std::ofstream(root_ / ("rules" + std::to_string(i) + ".conf"), std::ios::binary) << text;
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string file(std::size_t i) const {
    return (root_ / ("rules" + std::to_string(i) + ".conf")).string();
  }

 private:
  fs::path root_;
};

void BM_WorstCustomPass(benchmark::State& state) {
  static const Files files;
  std::vector<CustomScaRule> rules(kRules);
  for (int r = 0; r < kRules; ++r) {
    rules[r].id = "bench_rule_" + std::to_string(r);
    for (std::size_t s = 0; s < kMaxSubChecks; ++s) {
      rules[r].sub_checks.push_back({.check_type = "file_regex",
                                     .target = files.file(s),
                                     .expected = "(?i)password\\s*=\\s*[0-9a-f]{32}",
                                     .negate = false});
    }
  }
  ScopedProbeTable probes({});
  for (auto _ : state) {
    auto rows = tarvexo::inventory::sca::run_sca_checks(rules);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_WorstCustomPass)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
