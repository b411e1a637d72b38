// The YARA engine on a 64 MiB buffer (random bytes, text and planted needles, fixed
// seed) with 50 literal, hex and regular-expression rules, side by side with the
// `yara` command on the same files; and a pathological hex string on 8 MiB, bounded
// by the per-buffer budget. The files are written to $TMPDIR/tarvexo-yara-bench so
// that `yara` can also be timed by hand:
//   time yara -f $TMPDIR/tarvexo-yara-bench/rules.yar $TMPDIR/tarvexo-yara-bench/sample.bin

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "detection/yara/conditions.hpp"
#include "detection/yara/rules.hpp"
#include "host/command_runner.hpp"

namespace {
using namespace tarvexo;
using namespace tarvexo::detection::yara;

constexpr std::size_t kSampleBytes = 64u << 20;
constexpr std::size_t kPathologicalBytes = 8u << 20;

const char* const kWords[] = {"the", "system", "process", "network", "connection", "error", "user", "file",
                              "service", "started", "stopped", "warning", "kernel", "update", "session",
                              "remote", "login", "config", "value", "return"};

const char* const kNeedles[] = {"mimikatz", "Invoke-Expression", "powershell -enc", "/bin/sh -c", "cmd.exe /c",
                                "keylogger", "CreateRemoteThread", "VirtualAllocEx", "ransom note",
                                "bitcoin wallet"};

std::string rules_text() {
  std::string rules;
  int n = 0;
  auto add = [&](const std::string& strings, const std::string& condition) {
    rules += "rule r" + std::to_string(n++) + " { strings: " + strings + " condition: " + condition + " }\n";
  };
  for (const char* needle : kNeedles) add(std::string("$a = \"") + needle + "\"", "$a");
  for (const char* needle : kNeedles) add(std::string("$a = \"") + needle + "\" nocase", "#a > 2");
  add("$a = \"mimikatz\" wide ascii", "$a");
  add("$a = \"sekurlsa\" fullword", "$a");
  add("$a = \"connection\" fullword", "#a > 100");
  add("$a = \"evil.example.com\"", "$a");
  add("$a = \"password=\" nocase", "$a");
  add("$a = { 4D 5A 90 00 03 00 00 00 }", "$a");
  add("$a = { 7F 45 4C 46 02 01 }", "$a");
  add("$a = { 6D 69 6D 69 [2-6] 74 7A }", "$a");
  add("$a = { E8 ?? ?? ?? ?? 5D C3 }", "$a");
  add("$a = { 55 8B EC 83 EC ?? 53 56 57 }", "$a");
  add("$a = { 68 ( 74 74 70 | 54 54 50 ) 3A 2F 2F }", "$a");
  add("$a = { 43 72 65 61 74 65 [0-8] 54 68 72 65 61 64 }", "$a");
  add("$a = { 50 4B 03 04 14 00 }", "$a");
  add("$a = { 25 50 44 46 2D 31 2E }", "$a");
  add("$a = { 64 A1 30 00 00 00 8B 40 0C }", "$a");
  add("$a = { 6B 65 79 6C 6F 67 67 65 72 }", "#a > 1");
  add("$a = { 62 69 74 63 6F 69 6E [1-3] 77 61 6C 6C 65 74 }", "$a");
  add("$a = { 72 61 6E 73 6F 6D 2? 6E 6F 74 65 }", "$a");
  add("$a = { 2F 62 69 6E 2F ( 73 68 | 62 61 73 68 ) }", "$a");
  add("$a = { 46 72 65 65 4C 69 62 72 61 72 79 }", "$a");
  add("$a = /https?:\\/\\/[a-z0-9.-]+\\.onion/", "$a");
  add("$a = /[A-Za-z0-9+\\/]{40,}={0,2}/", "$a");
  add("$a = /(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\.1\\.1/", "$a");
  add("$a = /powershell(\\.exe)? -(enc|e|encodedcommand) /i", "$a");
  add("$a = /cmd\\.exe \\/c [a-z]+/", "$a");
  add("$a = /mimi[a-z]{3}z/", "$a");
  add("$a = /ransom[ _-]?note/i", "$a");
  add("$a = /[0-9a-f]{64}/", "$a");
  add("$a = /user=[a-z]+ password=[^ ]+/", "$a");
  add("$a = /evil\\.example\\.(com|net)/", "$a");
  add("$a = /keylog+er/", "#a > 1");
  add("$a = /VirtualAlloc(Ex)?/", "$a");
  add("$a = /Invoke-[A-Z][a-z]+/", "$a");
  add("$a = /bitcoin\\s+wallet/", "$a");
  add("$a = /\\/bin\\/(ba)?sh -c/", "$a");
  return rules;
}

std::string sample_bytes() {
  std::mt19937_64 random(0x7A7E);
  std::string sample;
  sample.reserve(kSampleBytes);
  while (sample.size() < kSampleBytes) {
    // Alternate blocks of binary noise and log-like text, with a needle now and then.
    std::size_t block = 4096 + random() % 4096;
    if (random() % 2) {
      for (std::size_t i = 0; i < block; ++i) sample += static_cast<char>(random() & 0xFF);
    } else {
      std::size_t end = sample.size() + block;
      while (sample.size() < end) {
        sample += kWords[random() % std::size(kWords)];
        sample += random() % 10 == 0 ? '\n' : ' ';
      }
    }
    if (random() % 8 == 0) sample += kNeedles[random() % std::size(kNeedles)];
  }
  sample.resize(kSampleBytes);
  return sample;
}

struct BenchFiles {
  std::filesystem::path dir;
  std::string rules;
  std::string sample;
  std::vector<YaraRule> compiled;
};

const BenchFiles& bench_files() {
  static const BenchFiles files = [] {
    BenchFiles f;
    const char* tmp = std::getenv("TMPDIR");
    f.dir = std::filesystem::path(tmp ? tmp : "/tmp") / "tarvexo-yara-bench";
    std::filesystem::create_directories(f.dir);
    f.rules = rules_text();
    f.sample = sample_bytes();
    std::ofstream(f.dir / "rules.yar") << f.rules;
    std::ofstream(f.dir / "sample.bin", std::ios::binary) << f.sample;
    f.compiled = parse_yara_rules(f.rules);
    return f;
  }();
  return files;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_EngineScan64MiB(benchmark::State& state) {
  const BenchFiles& files = bench_files();
  if (files.compiled.size() != static_cast<std::size_t>(std::ranges::count(files.rules, '\n'))) state.SkipWithError("not every rule was read");
  std::size_t matched = 0;
  for (auto _ : state) {
    auto names = match_yara_rules(bytes_of(files.sample), files.compiled);
    matched = names.size();
    benchmark::DoNotOptimize(names);
  }
  state.counters["rules_matched"] = static_cast<double>(matched);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.sample.size()));
}
BENCHMARK(BM_EngineScan64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The yara command on the same files, with the start of the process included.
void BM_YaraCommandScan64MiB(benchmark::State& state) {
  const BenchFiles& files = bench_files();
  Command command{.program = "yara", .args = {(files.dir / "rules.yar").string(), (files.dir / "sample.bin").string()}};
  std::size_t matched = 0;
  for (auto _ : state) {
    auto output = run_command_capturing_output(command, 600, 1 << 20);
    if (!output.exited_normally || output.exit_code != 0) {
      state.SkipWithError("the yara command is not installed or failed");
      break;
    }
    matched = static_cast<std::size_t>(std::ranges::count(output.stdout_bytes, '\n'));
  }
  state.counters["rules_matched"] = static_cast<double>(matched);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.sample.size()));
}
BENCHMARK(BM_YaraCommandScan64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every start offset spends its 50000 steps; the per-buffer budget ends the search.
void BM_PathologicalHex8MiB(benchmark::State& state) {
  auto rules = parse_yara_rules("rule p { strings: $a = { 00 [0-256] [0-256] [0-256] FF } condition: $a }");
  std::string sample(kPathologicalBytes, '\0');
  for (auto _ : state) {
    auto names = match_yara_rules(bytes_of(sample), rules);
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_PathologicalHex8MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
