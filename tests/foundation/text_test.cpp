#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include <locale>
#include <optional>

namespace tarvexo {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      // Surrogates (ED A0..BF) are invalid: each byte is its own subpart.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encodings.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A four-byte sequence missing its last byte, then ASCII.
      {"\xF0\x9F\x98z", "\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_utf8_lossy(std::string_view(in)), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

// Long ASCII runs are checked a word at a time: a bad or good sequence at any offset,
// on or off a word boundary and at the very end, is still seen.
TEST(Utf8Validation, SequencesAtEveryOffsetOfAnAsciiRun) {
  for (std::size_t at = 0; at <= 24; ++at) {
    std::string text(24, 'a');
    EXPECT_TRUE(is_valid_utf8(std::string(text).insert(at, "\xE2\x82\xAC"))) << at;
    EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\x80"))) << at;
    EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at, "\xE2\x82"))) << at;
  }
}

TEST(Truncation, CutsOnScalarBoundaries) {
  std::string text = "aç€😀b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(truncate_scalars(text, 0), "");
  EXPECT_EQ(truncate_scalars(text, 2), "aç");
  EXPECT_EQ(truncate_scalars(text, 4), "aç€😀");
  EXPECT_EQ(truncate_scalars(text, 10), text);
  EXPECT_EQ(truncate_bytes_on_boundary(text, 2), "a");
  EXPECT_EQ(truncate_bytes_on_boundary(text, 3), "aç");
  EXPECT_EQ(truncate_bytes_on_boundary(text, 9), "aç€");
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");     // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(AsciiCase, FoldsOnlyAscii) {
  EXPECT_EQ(ascii_lowercase("AbÇ"), "abÇ");
  EXPECT_EQ(ascii_uppercase("abç"), "ABç");
  EXPECT_TRUE(equals_ignore_ascii_case("SIEM-Active", "siem-active"));
  EXPECT_FALSE(equals_ignore_ascii_case("siem", "siem "));
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://x", "https://"));
}

// Read with "." whatever the process's locale, and only in plain decimal notation.
TEST(DecimalNumber, ReadsPlainDecimalNotationOnly) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"0", 0.0},         {"42", 42.0},     {"-42", -42.0},   {"+42", 42.0},   {"1.5", 1.5},
      {".5", 0.5},        {"5.", 5.0},      {"-0.25", -0.25}, {"1e3", 1000.0}, {"2.5E-2", 0.025},
      {"1e+2", 100.0},    {"007", 7.0},     {"0e999", 0.0},   {"4.9e-324", 4.9e-324},
      {"", std::nullopt}, {".", std::nullopt},   {"+", std::nullopt},    {"-.", std::nullopt},
      {"e5", std::nullopt},   {"1e", std::nullopt},  {"1e+", std::nullopt},  {"1.2.3", std::nullopt},
      {"+-1", std::nullopt},  {"--1", std::nullopt}, {" 1", std::nullopt},   {"1 ", std::nullopt},
      {"1,5", std::nullopt},  {"inf", std::nullopt}, {"nan", std::nullopt},  {"0x10", std::nullopt},
      {"0x1p3", std::nullopt}, {"1e400", std::nullopt}, {"-1e400", std::nullopt}, {"1e-400", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_decimal_number(text), expected) << text;
  }
}

TEST(DecimalNumber, IgnoresTheProcessLocale) {
  struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  const auto point = parse_decimal_number("1.5");
  const auto comma = parse_decimal_number("1,5");
  std::locale::global(previous);
  EXPECT_EQ(point, 1.5);
  EXPECT_EQ(comma, std::nullopt);
}

TEST(UnicodeCase, LowersInTheRootLocale) {
  EXPECT_EQ(unicode_lowercase("\u00c9CLAIR"), "\u00e9clair");
  // Never the Turkish mapping of I to dotless i.
  EXPECT_EQ(unicode_lowercase("ISTANBUL"), "istanbul");
  // Full mapping: capital I with dot above becomes i and a combining dot.
  EXPECT_EQ(unicode_lowercase("\u0130"), "i\u0307");
}

}  // namespace
}  // namespace tarvexo
