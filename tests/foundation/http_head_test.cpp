#include "foundation/http_head.hpp"

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

TEST(HttpHead, TheHeadEndsJustPastTheFirstBlankLine) {
  EXPECT_EQ(find_http_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\n"), 24u);
  EXPECT_EQ(find_http_head_end("GET / HTTP/1.1\r\nA: b\r\n"), std::nullopt);
  EXPECT_EQ(find_http_head_end("\r\n\r\n"), 4u);
}

TEST(HttpHead, LinesAreCutAtEveryCrLfOnly) {
  EXPECT_EQ(split_http_lines("a\r\nb\nc\r\n"), (std::vector<std::string_view>{"a", "b\nc", ""}));
  EXPECT_EQ(split_http_lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_http_lines("a\r\n\r\n"), (std::vector<std::string_view>{"a", "", ""}));
}

TEST(HttpHead, AHeaderIsFoundIgnoringAsciiCaseAndTheLastOneWins) {
  const std::vector<std::string_view> lines{"X-Token: first", "no colon here", " x-TOKEN :  second \t",
                                            "X-Tokens: other"};
  EXPECT_EQ(find_http_header(lines, "X-Token"), "second");
  EXPECT_EQ(find_http_header(lines, "Missing"), std::nullopt);
  EXPECT_EQ(find_http_header(lines, "No colon here"), std::nullopt);
  const std::vector<std::string_view> empty_value{"X-Token:"};
  EXPECT_EQ(find_http_header(empty_value, "x-token"), "");
}

TEST(HttpHead, AHeaderLineIsCutAtItsFirstColon) {
  auto header = split_http_header_line("Host: example:8080");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, "Host");
  EXPECT_EQ(header->value, "example:8080");
  EXPECT_FALSE(split_http_header_line("Host example"));
}

TEST(HttpHead, TheReplyHeadHasTheFieldsInOrderAndEndsWithABlankLine) {
  const HttpField fields[] = {{"Content-Type", "text/plain"}, {"Content-Length", "0"}};
  EXPECT_EQ(write_http_reply_head("404 Not Found", fields),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(write_http_reply_head("204 No Content", {}), "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST(HttpHead, TokensAreEqualOnlyWithTheSameBytes) {
  EXPECT_TRUE(http_tokens_equal("secret", "secret"));
  EXPECT_TRUE(http_tokens_equal("", ""));
  EXPECT_FALSE(http_tokens_equal("secret", "Secret"));
  EXPECT_FALSE(http_tokens_equal("secret", "secret "));
  EXPECT_FALSE(http_tokens_equal("secre", "secret"));
  EXPECT_FALSE(http_tokens_equal(std::string_view("se\0ret", 6), "secret"));
}

}  // namespace
}  // namespace tarvexo
