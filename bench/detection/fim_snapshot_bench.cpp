// One file-integrity snapshot pass over a tree of 5000 small text files with
// fim_recursive on, so the walk stops at the 2000-entry cap: once with previews
// (each file read, checked and redacted) and once with fim_nodiff "*" (hash only).
// Target: under 250 ms a pass on a warm cache.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "detection/fim/fim_snapshot.hpp"
#include "platform/system_root.hpp"

namespace {
namespace fs = std::filesystem;
using tarvexo::detection::fim::collect_fim_snapshot;
using tarvexo::detection::fim::kMaxFimSnapshotEntries;

constexpr int kDirs = 50;
constexpr int kFilesPerDir = 100;

// The tree lives for the whole program; the system root points into it so the
// machine's own /etc and launch directories are not part of the measurement.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "tarvexo-fim-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    tarvexo::platform::set_system_root(root_ / "system");
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = root_ / "watched" / ("dir" + std::to_string(100 + d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(dir / ("file" + std::to_string(1000 + f) + ".conf"))
            << "# settings " << f << "\nhost = server" << d << ".example\nport = " << 8000 + f
            << "\npassword = s3cret-" << f << "\n";
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string watched() const { return (root_ / "watched").string(); }

 private:
  fs::path root_;
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

void run_pass(benchmark::State& state, const std::vector<std::string>& fim_nodiff) {
  const std::vector<std::string> paths{tree().watched()};
  std::size_t entries = 0;
  for (auto _ : state) {
    auto snapshot = collect_fim_snapshot(paths, {}, fim_nodiff, true, {});
    entries = snapshot.size();
    benchmark::DoNotOptimize(snapshot);
  }
  if (entries != kMaxFimSnapshotEntries) state.SkipWithError("the pass did not reach the cap");
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_SnapshotWithPreviews(benchmark::State& state) { run_pass(state, {}); }
void BM_SnapshotHashOnly(benchmark::State& state) { run_pass(state, {"*"}); }

BENCHMARK(BM_SnapshotWithPreviews)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotHashOnly)->Unit(benchmark::kMillisecond);

}  // namespace
