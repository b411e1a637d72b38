#pragma once
// The relay's control messages: each text frame of the relay WebSocket holds one
// JSON value naming one of five kinds in "type", as an object or in array form
// (["resize", cols, rows], ["error", message], ["close"]).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::remote {

struct PairedFrame {
  static constexpr auto json_fields() { return std::tuple{}; }
  bool operator==(const PairedFrame&) const = default;
};

struct ResizeFrame {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::required("cols", &ResizeFrame::cols), json::required("rows", &ResizeFrame::rows)};
  }
  bool operator==(const ResizeFrame&) const = default;
};

struct CloseFrame {
  static constexpr auto json_fields() { return std::tuple{}; }
  bool operator==(const CloseFrame&) const = default;
};

struct ExitFrame {
  static constexpr auto json_fields() { return std::tuple{}; }
  bool operator==(const ExitFrame&) const = default;
};

struct ErrorFrame {
  std::string message;
  static constexpr auto json_fields() { return std::tuple{json::required("message", &ErrorFrame::message)}; }
  bool operator==(const ErrorFrame&) const = default;
};

using ControlFrame = std::variant<PairedFrame, ResizeFrame, CloseFrame, ExitFrame, ErrorFrame>;

// One text frame. "type" exactly once and spelled exactly; the kind's own members
// once each and of their type; any other member ignored; a key given twice anywhere
// refused; nothing but space, tab, line feed and carriage return around the value.
// The failure carries the JSON reader's description.
Result<ControlFrame> parse_control_frame(std::string_view text);

}  // namespace tarvexo::remote
