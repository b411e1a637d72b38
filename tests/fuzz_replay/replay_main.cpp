// Feeds every file of a fuzz target's corpus to the target once, so that an input
// which once crashed a parser (or any real sample) is tried on every test run, under
// the test build's sanitizers, without libFuzzer. The program holds every target.
//
//   replay <target name> <corpus directory>
//
// The name of each file goes to stderr before it runs: when a sanitizer stops the
// process, the last line names the target and the input that did it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_replay/replay_targets.hpp"

namespace {

using tarvexo::test::kReplayTargetCount;
using tarvexo::test::kReplayTargets;
using tarvexo::test::ReplayTarget;

const ReplayTarget* find_target(const std::string& name) {
  for (std::size_t i = 0; i < kReplayTargetCount; ++i) {
    if (name == kReplayTargets[i].name) return &kReplayTargets[i];
  }
  return nullptr;
}

bool read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <target name> <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const std::filesystem::path corpus = argv[2];
  const ReplayTarget* entry = find_target(target);
  if (entry == nullptr) {
    std::fprintf(stderr, "%s: no such fuzz target in this program\n", target.c_str());
    return 2;
  }

  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(corpus, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "%s: cannot read corpus %s: %s\n", target.c_str(), corpus.c_str(),
                 error.message().c_str());
    return 1;
  }
  // A target without samples proves nothing here; say so rather than pass.
  if (files.empty()) {
    std::fprintf(stderr, "%s: corpus %s is empty\n", target.c_str(), corpus.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::vector<std::uint8_t> bytes;
  for (const auto& file : files) {
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "%s: cannot read %s\n", target.c_str(), file.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s: %s (%zu bytes)\n", target.c_str(), file.filename().c_str(), bytes.size());
    // A copy of exactly the input's size, so that a read one past the end is caught.
    std::vector<std::uint8_t> input(bytes);
    entry->run(input.data(), input.size());
  }
  std::fprintf(stderr, "%s: %zu corpus files replayed clean\n", target.c_str(), files.size());
  return 0;
}
