#include "detection/fim/redacting_diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text.hpp"

namespace tarvexo::detection::fim {
namespace {

std::string numbered_lines(int from, int to, std::string_view prefix = "line ") {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::string(prefix) + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(RedactSecrets, BlanksKeyBlocksAndAssignmentValues) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"API-Key = \"a b\"\n", "API-Key = [REDACTED]\n"},
      {"password=hunter2;next", "password=[REDACTED];next"},
      {"PASSWD: 'x y z', user: bob", "PASSWD: [REDACTED], user: bob"},
      {"client_secret=abc token:def", "client_secret=[REDACTED] token:[REDACTED]"},
      {"accesskey=1 private-key=2", "accesskey=[REDACTED] private-key=[REDACTED]"},
      // The keyword must start at a word boundary.
      {"mypassword=visible", "mypassword=visible"},
      {"password is not assigned", "password is not assigned"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nIDx0\n-----END EC PRIVATE KEY-----\ntail",
       "[REDACTED_PRIVATE_KEY]\ntail"},
      {"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
      {"a -----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- b "
       "-----BEGIN RSA PRIVATE KEY-----y-----END RSA PRIVATE KEY-----",
       "a [REDACTED_PRIVATE_KEY] b [REDACTED_PRIVATE_KEY]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

TEST(DiffFileContents, NothingForEqualTextsLineEndingsOrSecretsOnly) {
  EXPECT_EQ(diff_file_contents("a\nb\n", "a\nb\n"), std::nullopt);
  EXPECT_EQ(diff_file_contents("a\r\nb\r\n", "a\nb\n"), std::nullopt);
  EXPECT_EQ(diff_file_contents("a\nb", "a\nb\n"), std::nullopt);
  EXPECT_EQ(diff_file_contents("user=x\npassword=one\n", "user=x\npassword=two\n"), std::nullopt);
}

TEST(DiffFileContents, ChangedLineGivesTheAddedLineFirst) {
  std::string old_text = numbered_lines(1, 10);
  std::string new_text = old_text;
  new_text.replace(new_text.find("line 5\n"), 6, "new");
  old_text.replace(old_text.find("line 5\n"), 6, "old");
  EXPECT_EQ(diff_file_contents(old_text, new_text), "L5: + new\nL5: - old");
}

TEST(DiffFileContents, KeyBlockInADiffIsOneRedactedLine) {
  const std::string old_text = "host=a\n";
  const std::string new_text =
      "host=a\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIDx0\nAwEHoUQDQgAE\n"
      "-----END EC PRIVATE KEY-----\nAPI-Key = \"a b\"\n";
  EXPECT_EQ(diff_file_contents(old_text, new_text),
            "L2: + [REDACTED_PRIVATE_KEY]\nL3: + API-Key = [REDACTED]");
}

TEST(DiffFileContents, LargeInputsAreCountedNotAligned) {
  // 200 × 200 lines: the same lines in another order are no change.
  std::string forward = numbered_lines(1, 200);
  std::string backward;
  for (int i = 200; i >= 1; --i) backward += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(diff_file_contents(forward, backward), std::nullopt);

  // Counting names every removal before any addition, in line order.
  std::string changed = forward;
  changed.replace(changed.find("line 7\n"), 6, "seven");
  changed.replace(changed.find("line 150\n"), 8, "one-fifty");
  EXPECT_EQ(diff_file_contents(forward, changed),
            "L7: - line 7\nL150: - line 150\nL7: + seven\nL150: + one-fifty");
}

TEST(DiffFileContents, ExactlyTwentyThousandPairsStillAligns) {
  // 100 old × 200 new lines: aligned, so a tie names the added line first at its own
  // position, which counting would never do.
  std::string old_text = numbered_lines(1, 100);
  std::string new_text = numbered_lines(1, 200);
  old_text.replace(old_text.find("line 3\n"), 6, "gone");
  const auto diff = diff_file_contents(old_text, new_text);
  ASSERT_TRUE(diff);
  const auto lines = split(*diff);
  ASSERT_EQ(lines.size(), kMaxDiffLines);
  EXPECT_EQ(lines[0], "L3: + line 3");
  EXPECT_EQ(lines[1], "L3: - gone");
  EXPECT_EQ(lines[2], "L101: + line 101");
}

TEST(DiffFileContents, OutputIsCutToTwelveLinesAnd480Characters) {
  const auto removed = diff_file_contents(numbered_lines(1, 40), numbered_lines(1, 10));
  ASSERT_TRUE(removed);
  const auto lines = split(*removed);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "L11: - line 11");
  EXPECT_EQ(lines.back(), "L22: - line 22");

  // Long lines of two-byte characters: cut by characters, never inside one.
  const std::string long_line(300, 'x');
  const std::string wide = "\xC3\xA7" + std::string(150, 'y');
  const auto cut = diff_file_contents("a\n", long_line + "\n" + wide + "\n" + wide + "\n");
  ASSERT_TRUE(cut);
  EXPECT_EQ(count_scalars(*cut), kMaxDiffChars);
  EXPECT_TRUE(is_valid_utf8(*cut));
}

}  // namespace
}  // namespace tarvexo::detection::fim
