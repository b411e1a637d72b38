#include "inventory/sca/sca_score.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarvexo::inventory::sca {
namespace {

struct SeverityWeight {
  std::string_view severity;
  std::uint32_t weight;
};

constexpr std::array kSeverityWeights{
    SeverityWeight{"critical", 15},
    SeverityWeight{"high", 10},
    SeverityWeight{"medium", 6},
    SeverityWeight{"low", 3},
};
// A severity word the table does not know (other letter case included).
constexpr std::uint32_t kOtherSeverityWeight = 3;
constexpr std::uint8_t kFullScore = 100;

std::uint32_t weight_of(std::string_view severity) {
  const auto row = std::ranges::find(kSeverityWeights, severity, &SeverityWeight::severity);
  return row == kSeverityWeights.end() ? kOtherSeverityWeight : row->weight;
}

}  // namespace

std::uint8_t compute_sca_score(const std::vector<ScaCheckResult>& rows) {
  std::uint32_t total = 0;
  std::uint32_t earned = 0;
  for (const ScaCheckResult& row : rows) {
    const std::uint32_t weight = weight_of(row.severity);
    total += weight;
    if (row.status == "pass") earned += weight;
    if (row.status == "warn") earned += weight / 2;
  }
  if (total == 0) return kFullScore;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(kFullScore, earned * 100 / total));
}

}  // namespace tarvexo::inventory::sca
