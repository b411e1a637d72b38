#include "foundation/encoding.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvexo
