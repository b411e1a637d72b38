#include "delivery/update/version_numbers.hpp"

#include "foundation/text.hpp"

namespace tarvexo::delivery::update {
namespace {

std::uint64_t piece_number(std::string_view piece) {
  return parse_unsigned_decimal<std::uint64_t>(trim(piece)).value_or(0);
}

}  // namespace

VersionNumbers parse_version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  VersionNumbers numbers;
  while (true) {
    const std::size_t dot = text.find('.');
    numbers.push_back(piece_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace tarvexo::delivery::update
