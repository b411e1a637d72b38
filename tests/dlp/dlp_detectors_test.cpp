#include "dlp/dlp_detectors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvexo::dlp {
namespace {

DlpPolicyConfig default_policy() { return DlpPolicyConfig{}; }

TEST(DlpDetectors, IdentityNumberFoundSampledAndMasked) {
  const auto findings = detect_sensitive_data("Kimlik 10000000146", default_policy());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule_type, "tckn");
  EXPECT_EQ(findings[0].severity, "critical");
  EXPECT_EQ(findings[0].sample_redacted, "100******46");
  EXPECT_EQ(findings[0].matched_count, 1u);
  EXPECT_EQ(mask_sensitive_text("Kimlik 10000000146", default_policy()), "Kimlik [TCKN-MASKELENDI]");
  // A non-ASCII byte does not block a run; an ASCII letter or a longer run does.
  EXPECT_EQ(detect_sensitive_data("\xC5\x9F" "10000000146", default_policy()).size(), 1u);
  EXPECT_TRUE(detect_sensitive_data("x10000000146", default_policy()).empty());
  EXPECT_TRUE(detect_sensitive_data("100000001460", default_policy()).empty());
  EXPECT_FALSE(is_valid_tckn("00000000146"));
  EXPECT_FALSE(is_valid_tckn("10000000147"));
}

TEST(DlpDetectors, IbanAndCardSamplesAndMasks) {
  const std::string iban = "IBAN: TR33 0006 1005 1978 6457 8413 26 son";
  const auto findings = detect_sensitive_data(iban, default_policy());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule_type, "tr_iban");
  EXPECT_EQ(findings[0].severity, "high");
  EXPECT_EQ(findings[0].sample_redacted, "TR33 **** **** **** 1326");
  EXPECT_EQ(mask_sensitive_text(iban, default_policy()), "IBAN: [IBAN-MASKELENDI] son");
  EXPECT_TRUE(is_valid_tr_iban("tr330006100519786457841326"));

  const auto cards = detect_sensitive_data("kart 4111 1111 1111 1111.", default_policy());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].rule_type, "credit_card");
  EXPECT_EQ(cards[0].severity, "critical");
  EXPECT_EQ(cards[0].sample_redacted, "4111********1111");
  EXPECT_EQ(mask_sensitive_text("kart 4111 1111 1111 1111.", default_policy()), "kart [KART-MASKELENDI].");
  EXPECT_TRUE(detect_sensitive_data("kart 4111 1111 1111 1112", default_policy()).empty());
}

TEST(DlpDetectors, CardCandidatesFollowUnicodeWordBoundaries) {
  struct Case {
    const char* text;
    std::size_t cards;
  };
  const Case cases[] = {
      {"2221 0000 0000 0009", 1},
      {"x 4111-1111-1111-1111", 1},
      {"4111111111111111", 1},
      {"\xC5\x9F" "4111 1111 1111 1111", 0},  // glued to a Turkish letter
      {"4111 1111 1111 1111a", 0},
      {"4111  1111 1111 1111", 0},
      {"1111 1111 1111 1111", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto findings = detect_sensitive_data(c.text, default_policy());
    EXPECT_EQ(findings.size(), c.cards);
  }
  EXPECT_EQ(card_candidate_spans(" 4111 1111 1111 1111"), (std::vector<ByteSpan>{{1, 20}}));
  EXPECT_TRUE(iban_candidate_spans("xTR330006100519786457841326").empty());
  EXPECT_TRUE(iban_candidate_spans("TR33000610051978645784132").empty());
  EXPECT_EQ(iban_candidate_spans("tR33-0006-1005-1978-6457-8413-26").size(), 1u);
}

TEST(DlpDetectors, TaxNumberNeedsItsSwitchAndAContextWord) {
  DlpPolicyConfig policy;
  EXPECT_TRUE(detect_sensitive_data("vergi no 1234567890", policy).empty());
  policy.detect_vkn = true;
  const auto findings = detect_sensitive_data("vergi no 1234567890", policy);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule_type, "vkn");
  EXPECT_EQ(findings[0].sample_redacted, "12******90");
  EXPECT_TRUE(detect_sensitive_data("no 1234567890", policy).empty());
  EXPECT_EQ(mask_sensitive_text("VKN: 1234567890", policy), "VKN: [VKN-MASKELENDI]");
  EXPECT_TRUE(is_valid_vkn("9876543217"));
  EXPECT_TRUE(is_valid_vkn("1111111114"));
  EXPECT_FALSE(is_valid_vkn("1111111115"));
}

TEST(DlpDetectors, KeywordsAndCustomPatterns) {
  DlpPolicyConfig policy;
  policy.custom_keywords = {"Gizli", "ab"};
  const auto findings = detect_sensitive_data("GIZLI rapor, gizli ek ab", policy);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule_type, "keyword");
  EXPECT_EQ(findings[0].matched_count, 2u);
  EXPECT_EQ(findings[0].sample_redacted, "Gizli");
  EXPECT_EQ(mask_sensitive_text("GIZLI rapor, gizli ek ab", policy), "[GIZLI-VERI] rapor, [GIZLI-VERI] ek ab");
  // Masking folds case the Unicode way; detection only for ASCII letters.
  policy.custom_keywords = {"şifre"};
  EXPECT_EQ(mask_sensitive_text("ŞİFRE ŞIFRE", policy), "ŞİFRE [GIZLI-VERI]");

  policy.custom_keywords.clear();
  policy.custom_regexes = {"[", std::string(161, 'a'), "x\\d"};
  std::string many;
  for (int i = 0; i < 80; ++i) many += "x1 ";
  const auto counted = detect_sensitive_data(many, policy);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].rule_type, "custom_regex");
  EXPECT_EQ(counted[0].matched_count, 50u);
  EXPECT_EQ(mask_sensitive_text("a x1 b", policy), "a [DLP-MASKELENDI] b");

  policy.custom_regexes = {"  \\d{6}  "};
  const auto sampled = detect_sensitive_data("no 123456", policy);
  ASSERT_EQ(sampled.size(), 1u);
  EXPECT_EQ(sampled[0].sample_redacted, "12**56");
}

TEST(DlpDetectors, EmptyAndSwitchedOff) {
  EXPECT_TRUE(detect_sensitive_data("", default_policy()).empty());
  EXPECT_EQ(mask_sensitive_text("", default_policy()), "");
  DlpPolicyConfig off;
  off.detect_tckn = off.detect_iban = off.detect_credit_card = off.detect_vkn = false;
  const std::string text = "Kimlik 10000000146 4111 1111 1111 1111";
  EXPECT_TRUE(detect_sensitive_data(text, off).empty());
  EXPECT_EQ(mask_sensitive_text(text, off), text);
}

TEST(DlpDetectors, HelpersKeepCharactersAndSkipBadSpans) {
  EXPECT_EQ(redact_sample("ab", 1, 1), "**");
  EXPECT_EQ(redact_sample("çokgizli", 2, 2), "ço****li");
  EXPECT_EQ(replace_spans("abcdef", {{1, 2}, {1, 3}, {4, 9}, {4, 5}}, "#"), "a#cd#f");
  EXPECT_EQ(find_digit_runs("12 345 6789", 3), (std::vector<ByteSpan>{{3, 6}}));
  EXPECT_TRUE(has_vkn_context("TAX 1234567890", 4));
}

}  // namespace
}  // namespace tarvexo::dlp
