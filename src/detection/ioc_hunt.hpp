#pragma once
// The IOC hunt: one indicator (process, domain, path, hash or YARA pattern) searched
// for on the host on an operator's demand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::detection {

inline constexpr std::string_view kInvalidIocValue = "Geçersiz veya boş IOC değeri.";
inline constexpr std::size_t kMaxIocValueBytes = 260;
inline constexpr std::size_t kMaxYaraPatternBytes = 32768;
inline constexpr std::size_t kMaxIocHits = 25;
// Directories deeper than this below the search root are not entered.
inline constexpr std::size_t kMaxHuntDepth = 4;
inline constexpr std::size_t kMaxHashedFiles = 1000;
inline constexpr std::size_t kMaxYaraFiles = 5000;
// Files are hashed or read up to this size, never beyond.
inline constexpr std::uint64_t kMaxHuntFileBytes = 8388608;

// The answer of a hunt; written compactly, keys in sorted order.
struct IocHuntResult {
  // In the order found, at most kMaxIocHits.
  std::vector<std::string> hits;
  // The trimmed value as sent.
  std::string ioc;
  // Trimmed and in ASCII lower case.
  std::string ioc_type;

  static constexpr auto json_fields() {
    using R = IocHuntResult;
    return std::tuple{json::required("hits", &R::hits), json::required("ioc", &R::ioc),
                      json::required("ioc_type", &R::ioc_type)};
  }
};

// The `ioc_hunt` action: the hunt result as compact JSON, or a refusal of the value.
ActionResult run_ioc_hunt(const std::optional<json::Value>& payload);

}  // namespace tarvexo::detection
