#include "dlp/dlp_endpoint_request.hpp"

#include <gtest/gtest.h>

namespace tarvexo::dlp {
namespace {

DlpEndpointRequest parse(std::string_view head) {
  auto end = find_dlp_head_end(head);
  EXPECT_TRUE(end.has_value()) << head;
  return parse_dlp_endpoint_head(head.substr(0, end.value_or(head.size())));
}

TEST(DlpEndpointHead, FindsTheFirstBlankLine) {
  EXPECT_EQ(find_dlp_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 18u);
  EXPECT_FALSE(find_dlp_head_end("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_FALSE(find_dlp_head_end("\r\n\r"));
}

TEST(DlpEndpointHead, ReadsTheRequestLineAndKnownHeaders) {
  const auto request = parse(
      "POST /dlp/scan-file?x=1&y=2 HTTP/1.1\r\n"
      "origin:  chrome-extension://abc \r\n"
      "CONTENT-TYPE: Application/JSON; charset=utf-8\r\n"
      "x-tarvexo-dlp-token: secret\r\n"
      "X-Tarvexo-Filename:  a b.txt \r\n"
      "X-Tarvexo-Hostname: mail.example\r\n"
      "X-Tarvexo-Channel: AI \r\n"
      "X-Tarvexo-Report: TRUE\r\n"
      "a line without a colon\r\n"
      "Content-Length: 12\r\n\r\n");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/dlp/scan-file");
  EXPECT_EQ(request.origin, "chrome-extension://abc");
  EXPECT_EQ(request.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(request.dlp_token, "secret");
  EXPECT_EQ(request.filename, "a b.txt");
  EXPECT_EQ(request.hostname, "mail.example");
  EXPECT_EQ(request.channel, "AI");
  EXPECT_TRUE(request.report);
  EXPECT_EQ(request.content_length, 12u);
}

TEST(DlpEndpointHead, ContentLengthAndReportValues) {
  struct Case {
    std::string_view value;
    std::uint64_t length;
  };
  for (const Case& c : {Case{"+12", 12}, Case{"12abc", 0}, Case{"-1", 0}, Case{" 7 ", 7}, Case{"", 0},
                        Case{"18446744073709551615", 18446744073709551615u}, Case{"18446744073709551616", 0}}) {
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::string(c.value) + "\r\n\r\n";
    EXPECT_EQ(parse(head).content_length, c.length) << c.value;
  }
  for (auto [value, report] : {std::pair{"1", true}, {"true", true}, {"yes", false}, {"0", false}}) {
    const std::string head = std::string("GET / HTTP/1.1\r\nX-Tarvexo-Report: ") + value + "\r\n\r\n";
    EXPECT_EQ(parse(head).report, report) << value;
  }
}

TEST(DlpEndpointHead, LastDuplicateWinsAndEmptyValuesArePresent) {
  const auto request = parse(
      "GET /dlp/rules HTTP/1.1\r\nX-Tarvexo-Dlp-Token: first\r\nx-tarvexo-dlp-token: second\r\n"
      "Origin:\r\n\r\n");
  EXPECT_EQ(request.dlp_token, "second");
  EXPECT_EQ(request.origin, "");
  const auto bare = parse("GET\r\n\r\n");
  EXPECT_EQ(bare.method, "GET");
  EXPECT_EQ(bare.path, "");
  EXPECT_FALSE(bare.dlp_token);
}

TEST(DlpEndpointToken, MatchesOnlyTheSameBytes) {
  struct Case {
    std::string_view stored;
    std::optional<std::string> header;
    bool matches;
  };
  const Case cases[] = {
      {"s3cret-token", "s3cret-token", true},
      {"s3cret-token", "s3cret-tokeN", false},
      {"s3cret-token", "s3cret-toke", false},
      {"s3cret-token", std::nullopt, false},
      {"s3cret-token", "", false},
      {"", "", false},
      {"", "anything", false},
      // A token saved with blanks around it still matches the trimmed header.
      {"  s3cret-token \t", "s3cret-token", true},
      {"   ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dlp_token_matches(c.stored, c.header), c.matches) << c.stored << " / " << c.header.value_or("-");
  }
}

TEST(DlpEndpointReply, CorsLinesOnlyForExtensionOrigins) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"chrome-extension://abcdef", true}, {"moz-extension://x", true},   {"extension://x", true},
      {"https://mail.example", false},     {"http://localhost", false},   {"chrome-extension://a b", false},
      {"chrome-extension://a\rb", false},  {"chrome-extension://a\tb", true}, {"", false},
      {std::nullopt, false},               {"Chrome-Extension://x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_dlp_origin(c.origin), c.allowed) << c.origin.value_or("-");
  }
  EXPECT_EQ(build_dlp_response_head("204 No Content", "text/plain", 0, "chrome-extension://abc"),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Access-Control-Allow-Origin: chrome-extension://abc\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, X-Tarvexo-Dlp-Token, X-Tarvexo-Filename, "
            "X-Tarvexo-Hostname, X-Tarvexo-Channel, X-Tarvexo-Report\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(build_dlp_response_head("200 OK", "application/json", 17, "https://evil.example"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
}

TEST(DlpEndpointRules, DocumentCarriesTheBrowserSettingsButNoSecrets) {
  EXPECT_EQ(kDlpDisabledRulesDocument.size(), 95u);
  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.ai_governance_enabled = true;
  policy.browser_dlp_token = "never-shown";
  policy.ai_domains = {"chat.example"};
  policy.custom_keywords = {"gizli"};
  policy.portal_url = "https://portal.example";
  EXPECT_EQ(build_dlp_rules_document(policy),
            R"({"ai_action":"coach","ai_allowed_tenants":[],"ai_domains":["chat.example"],)"
            R"("ai_governance_enabled":true,"blocked_cloud_domains":[],"browser_action":"block",)"
            R"("browser_dlp_enabled":false,"custom_keywords":["gizli"],"custom_regexes":[],)"
            R"("detect_credit_card":true,"detect_iban":true,"detect_tckn":true,"detect_vkn":false,)"
            R"("dlp_api_version":2,"enabled":true})");
  policy.ai_governance_enabled = false;
  EXPECT_NE(build_dlp_rules_document(policy).find(R"("enabled":false)"), std::string::npos);
}

TEST(DlpEndpointRoutes, RowsAreCheckedInOrder) {
  DlpPolicyConfig off;
  off.browser_dlp_token = "tok";
  DlpPolicyConfig on = off;
  on.enabled = true;
  DlpPolicyConfig no_token = on;
  no_token.browser_dlp_token.clear();
  struct Case {
    std::string_view head;
    const DlpPolicyConfig* policy;
    DlpRoute route;
  };
  const Case cases[] = {
      {"OPTIONS /anything HTTP/1.1\r\n\r\n", &off, DlpRoute::options},
      {"GET /dlp/rules?v=1 HTTP/1.1\r\n\r\n", &off, DlpRoute::disabled_rules},
      {"POST /dlp/incident HTTP/1.1\r\n\r\n", &off, DlpRoute::unauthorized},
      {"GET /dlp/rules HTTP/1.1\r\n\r\n", &on, DlpRoute::unauthorized},
      {"GET /dlp/rules HTTP/1.1\r\nX-Tarvexo-Dlp-Token: tok\r\n\r\n", &on, DlpRoute::rules},
      {"get /dlp/rules HTTP/1.1\r\nX-Tarvexo-Dlp-Token: tok\r\n\r\n", &on, DlpRoute::not_found},
      {"get /dlp/rules HTTP/1.1\r\n\r\n", &on, DlpRoute::unauthorized},
      {"GET /nowhere HTTP/1.1\r\nX-Tarvexo-Dlp-Token: bad\r\n\r\n", &on, DlpRoute::unauthorized},
      {"GET /nowhere HTTP/1.1\r\nX-Tarvexo-Dlp-Token: tok\r\n\r\n", &on, DlpRoute::not_found},
      {"POST /dlp/scan-file HTTP/1.1\r\nX-Tarvexo-Dlp-Token: tok\r\n\r\n", &on, DlpRoute::scan_file},
      {"POST /dlp/incident HTTP/1.1\r\nX-Tarvexo-Dlp-Token: tok\r\n\r\n", &off, DlpRoute::incident},
      {"GET /dlp/rules HTTP/1.1\r\nX-Tarvexo-Dlp-Token: \r\n\r\n", &no_token, DlpRoute::unauthorized},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_dlp_request(parse(c.head), *c.policy), c.route) << c.head;
  }
}

}  // namespace
}  // namespace tarvexo::dlp
