#include "delivery/update/version_numbers.hpp"

#include <charconv>

#include "foundation/text.hpp"

namespace tarvexo::delivery::update {
namespace {

std::uint64_t piece_number(std::string_view piece) {
  piece = trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t number = 0;
  const char* end = piece.data() + piece.size();
  auto [stop, error] = std::from_chars(piece.data(), end, number);
  if (piece.empty() || error != std::errc{} || stop != end) return 0;
  return number;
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
