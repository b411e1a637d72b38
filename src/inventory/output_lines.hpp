#pragma once
// Splitting what a probe printed: lines at line feeds (one carriage return before
// each dropped, no empty line after a final line feed) and pieces at runs of white
// space.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexo::inventory {

std::vector<std::string_view> output_lines(std::string_view text);
std::vector<std::string_view> whitespace_pieces(std::string_view text);

// The first `max_chars` characters of `text` (valid UTF-8) as a string.
std::string first_chars(std::string_view text, std::size_t max_chars);

// None for an empty text.
std::optional<std::string> absent_if_empty(std::string text);

// An entry's file name as text (invalid UTF-8 replaced).
std::string file_name_text(const std::filesystem::path& path);

}  // namespace tarvexo::inventory
