#pragma once
// What file-integrity detection takes from the agent policy: the paths the watcher
// looks after and the YARA rules the changed files are scanned with.

#include <string>
#include <vector>

namespace tarvexo::detection::fim {

// The defaults are those of an empty policy.
struct FimSettings {
  // The policy's watched paths; their directories are watched in real time.
  std::vector<std::string> paths;
  // Whether the real-time watcher runs at all.
  bool realtime = true;
  // Each item is YARA source or a raw text to look for; blank items are skipped.
  std::vector<std::string> yara_rules;
  // Whether a file a rule matches is moved into quarantine.
  bool yara_auto_quarantine = false;
  bool operator==(const FimSettings&) const = default;
};

}  // namespace tarvexo::detection::fim
