#include "remote/control_frame.hpp"

#include <array>

namespace tarvexo::remote {

namespace {

using FrameReader = Result<ControlFrame> (*)(const json::Value& fields);

template <class Frame>
Result<ControlFrame> read_frame(const json::Value& fields) {
  auto frame = json::read<Frame>(fields);
  if (!frame) return fail(std::move(frame.error()));
  return ControlFrame(std::move(*frame));
}

struct FrameKind {
  std::string_view type;
  FrameReader read;
};

constexpr std::array kFrameKinds{
    FrameKind{"paired", &read_frame<PairedFrame>}, FrameKind{"resize", &read_frame<ResizeFrame>},
    FrameKind{"close", &read_frame<CloseFrame>},   FrameKind{"exit", &read_frame<ExitFrame>},
    FrameKind{"error", &read_frame<ErrorFrame>},
};

Result<FrameReader> reader_for(const json::Value& type) {
  if (!type.is_string()) return fail("field `type`: " + json::type_error(type, "a string").message);
  const auto& name = type.get_ref<const std::string&>();
  for (const FrameKind& kind : kFrameKinds) {
    if (kind.type == name) return kind.read;
  }
  return fail("unknown variant `" + name + "`, expected one of `paired`, `resize`, `close`, `exit`, `error`");
}

}  // namespace

Result<ControlFrame> parse_control_frame(std::string_view text) {
  // The strict reader refuses a repeated key, which a plain DOM would keep silently.
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));

  if (value->is_object()) {
    auto type = value->find("type");
    if (type == value->end()) return fail("missing field `type`");
    auto read = reader_for(*type);
    if (!read) return fail(std::move(read.error()));
    return (*read)(*value);
  }
  if (value->is_array()) {
    if (value->empty()) return fail("invalid length 0, expected the variant name first");
    auto read = reader_for(value->front());
    if (!read) return fail(std::move(read.error()));
    json::Value fields = json::Value::array();
    for (auto it = value->begin() + 1; it != value->end(); ++it) fields.push_back(std::move(*it));
    return (*read)(fields);
  }
  return fail(json::type_error(*value, "an object or an array"));
}

}  // namespace tarvexo::remote
