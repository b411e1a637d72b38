#pragma once
// One installed browser extension of the security snapshot.

#include <optional>
#include <string>
#include <tuple>

#include "foundation/json.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxBrowserExtensions = 80;

struct BrowserExtension {
  // "Chrome", "Edge", "Firefox" or "Safari".
  std::string browser;
  std::string id;
  std::string name;
  std::optional<std::string> version;

  static constexpr auto json_fields() {
    using B = BrowserExtension;
    return std::tuple{json::required("browser", &B::browser), json::required("id", &B::id),
                      json::required("name", &B::name),
                      json::omit_absent("version", &B::version)};
  }
  bool operator==(const BrowserExtension&) const = default;
};

}  // namespace tarvexo::inventory
