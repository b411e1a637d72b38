#include "foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>

namespace tarvexo {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesWithAndWithoutPadding) {
  const std::pair<const char*, const char*> padded[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (auto [plain, encoded] : padded) {
    EXPECT_EQ(base64_encode(as_bytes(plain), Base64Padding::required), encoded);
    EXPECT_EQ(base64_decode(encoded, Base64Padding::required), bytes_of(plain));
  }
  EXPECT_EQ(base64_encode(as_bytes("fo"), Base64Padding::refused), "Zm8");
  EXPECT_EQ(base64_decode("Zm8", Base64Padding::refused), bytes_of("fo"));
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    Base64Padding padding;
    const char* why;
  };
  const Case refused[] = {
      {"Zm8", Base64Padding::required, "missing padding"},
      {"Zm8=", Base64Padding::refused, "padding where none is allowed"},
      {"Zg=", Base64Padding::required, "short padding"},
      {"Zg===", Base64Padding::required, "too much padding"},
      {"Zh==", Base64Padding::required, "non-zero trailing bits"},
      {"Zm9=", Base64Padding::required, "non-zero trailing bits of two bytes"},
      {"Zm-v", Base64Padding::required, "URL-safe alphabet"},
      {"Zm9v\n", Base64Padding::required, "line break"},
      {"Z", Base64Padding::refused, "one character"},
      {"Zm=v", Base64Padding::required, "padding inside"},
  };
  for (const auto& c : refused) EXPECT_FALSE(base64_decode(c.text, c.padding)) << c.why;
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Hex, DigitValues) {
  const std::string_view digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit_value(digits[i]), static_cast<int>(i)) << digits[i];
    EXPECT_EQ(hex_digit_value(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i)) << digits[i];
  }
  for (char c : std::string_view("gG/:@`x \0\xff", 10)) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Hex, PairsOfDigitsGivenOneAtATime) {
  std::string out;
  HexPairWriter bytes(out);
  for (char c : std::string_view("4a6F7")) bytes.digit(hex_digit_value(c));
  EXPECT_EQ(out, "Jo");
  bytes.finish();
  EXPECT_EQ(out, "Jop");
  bytes.finish();
  EXPECT_EQ(out, "Jop");
}

TEST(Sha256Text, ExactlySixtyFourDigitsOfTheLettersAsked) {
  const std::string lower = std::string(32, 'a') + std::string(32, '0');
  const std::string upper = std::string(32, 'A') + std::string(32, '9');
  EXPECT_TRUE(is_sha256_digits(lower, HexLetters::lower_case));
  EXPECT_TRUE(is_sha256_digits(lower, HexLetters::either_case));
  EXPECT_TRUE(is_sha256_digits(upper, HexLetters::either_case));
  EXPECT_FALSE(is_sha256_digits(upper, HexLetters::lower_case));
  for (const std::string& text : {lower.substr(1), lower + "0", " " + lower, lower.substr(1) + "g", std::string()}) {
    EXPECT_FALSE(is_sha256_digits(text, HexLetters::either_case)) << text;
  }
  // The trimmed form is the one for texts from outside.
  EXPECT_TRUE(is_sha256_hex(" " + upper + "\n"));
  EXPECT_FALSE(is_sha256_hex(lower.substr(2) + " a"));
}

TEST(MacAddressText, UpperCasePairsJoinedByColons) {
  const std::array<std::uint8_t, 6> mac{0x00, 0x1a, 0x2b, 0xc0, 0xff, 0x09};
  EXPECT_EQ(mac_address_text(mac), "00:1A:2B:C0:FF:09");
  EXPECT_EQ(mac_address_text(std::array<std::uint8_t, 6>{}), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace tarvexo
