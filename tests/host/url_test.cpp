#include "host/url.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

constexpr std::array<UrlScheme, 2> kWebSchemes{{{"https", 443}, {"http", 80}}};
constexpr UrlRules kWebOnly{.schemes = kWebSchemes, .other_schemes = false, .scheme_when_missing = {}};
constexpr UrlRules kWebOrOther{.schemes = kWebSchemes, .other_schemes = true, .scheme_when_missing = {}};
constexpr UrlRules kHostPortToo{.schemes = kWebSchemes, .other_schemes = true, .scheme_when_missing = "https"};

// What the reader gives, in one line: "scheme|user|host|port|written|path|query|fragment".
std::string summary(const UrlParts& parts) {
  return parts.scheme + "|" + (parts.has_user_info ? "user" : "") + "|" + parts.host + "|" +
         (parts.port ? std::to_string(*parts.port) : "") + "|" + (parts.port_written ? "written" : "") + "|" +
         parts.path + "|" + parts.query.value_or("-") + "|" + parts.fragment.value_or("-");
}

TEST(ReadUrl, TheUrlsItsCallersSee) {
  struct Case {
    std::string text;
    const UrlRules* rules;
    std::optional<std::string> read;  // none: refused
  };
  const Case cases[] = {
      // portal base URLs, check-in and transfer addresses
      {"https://portal.example.com", &kWebOnly, "https||portal.example.com|443||/|-|-"},
      {"https://P.Example.COM:8443/Path?q=1#f", &kWebOnly, "https||P.Example.COM|8443|written|/Path|q=1|f"},
      {"HTTPS://portal.example.com/api/v1/enroll", &kWebOnly, "https||portal.example.com|443||/api/v1/enroll|-|-"},
      {"http://127.0.0.1:8080", &kWebOnly, "http||127.0.0.1|8080|written|/|-|-"},
      {"http://[::1]:9000/x", &kWebOnly, "http||[::1]|9000|written|/x|-|-"},
      {"https://[2001:DB8::1]/", &kWebOnly, "https||[2001:DB8::1]|443||/|-|-"},
      {"https://[fe80::1%25en0]:8443/", &kWebOnly, "https||[fe80::1]|8443|written|/|-|-"},
      {"https://h?q=1/x", &kWebOnly, "https||h|443||/|q=1/x|-"},
      {"https://ingest.example#a?b/c", &kWebOnly, "https||ingest.example|443||/|-|a?b/c"},
      {"https://host:00443/", &kWebOnly, "https||host|443|written|/|-|-"},
      // user information, even empty, and an "@" that is not one
      {"https://user:pw@host.example:1/x@y", &kWebOnly, "https|user|host.example|1|written|/x@y|-|-"},
      {"https://@host.example/", &kWebOnly, "https|user|host.example|443||/|-|-"},
      {"https://:@host.example/", &kWebOnly, "https|user|host.example|443||/|-|-"},
      {"http://127.0.0.1:8080@evil.example/", &kWebOnly, "http|user|evil.example|80||/|-|-"},
      {"https://p.example/a@b", &kWebOnly, "https||p.example|443||/a@b|-|-"},
      {"https://h?token=a@b", &kWebOnly, "https||h|443||/|token=a@b|-"},
      // peers of the package cache: libcurl writes IPv4 forms as a dotted quad
      {"http://10.1.2.3:19480/pkg/ab", &kWebOnly, "http||10.1.2.3|19480|written|/pkg/ab|-|-"},
      {"http://10.1.2/pkg/ab", &kWebOnly, "http||10.1.0.2|80||/pkg/ab|-|-"},
      {"http://010.1.2.3:19480/pkg/ab", &kWebOnly, "http||8.1.2.3|19480|written|/pkg/ab|-|-"},
      // signalling and relay URLs: schemes the caller judges itself
      {"wss://signal.example/ws/agent", &kWebOrOther, "wss||signal.example|||/ws/agent|-|-"},
      {"ws://127.0.0.1:9000/signal", &kWebOrOther, "ws||127.0.0.1|9000|written|/signal|-|-"},
      {"wss://a.example://b.example/", &kWebOrOther, "wss||a.example|||//b.example/|-|-"},
      {"ftp://h/x", &kWebOnly, std::nullopt},
      {"ftp://h/x", &kWebOrOther, "ftp||h|||/x|-|-"},
      // a text without a scheme: refused unless the caller names one
      {"portal.example:443", &kWebOnly, std::nullopt},
      {"portal.example:443", &kHostPortToo, "https||portal.example|443|written|/|-|-"},
      {"portal.example.com:80/x/y", &kHostPortToo, "https||portal.example.com|80|written|/x/y|-|-"},
      {"ingest.example?token=abc", &kWebOrOther, std::nullopt},
      // what libcurl refuses, and an authority that does not follow two slashes
      {"https://", &kWebOnly, std::nullopt},
      {"https:///path", &kWebOnly, std::nullopt},
      {"https:////", &kWebOnly, std::nullopt},
      {"https:/path", &kWebOnly, std::nullopt},
      {"https://user@:80", &kWebOnly, std::nullopt},
      {"https://[]:1", &kWebOnly, std::nullopt},
      {"https://[2001:db8::1", &kWebOnly, std::nullopt},
      {"https://host:99999/", &kWebOnly, std::nullopt},
      {"http://192.168.1.1:+19500/pkg/ab", &kWebOnly, std::nullopt},
      {"http://localhost:3000.evil.example/", &kWebOnly, std::nullopt},
      {"https://exa mple.com/", &kWebOnly, std::nullopt},
      {"https://h/a b", &kWebOnly, std::nullopt},
      {" https://h/", &kWebOnly, std::nullopt},
      {"", &kHostPortToo, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parts = read_url(c.text, *c.rules);
    if (!c.read) {
      EXPECT_FALSE(parts) << c.text << " read as " << (parts ? summary(*parts) : "");
    } else {
      ASSERT_TRUE(parts) << c.text << ": " << parts.error().message;
      EXPECT_EQ(summary(*parts), *c.read) << c.text;
    }
  }
}

TEST(ReadUrl, RefusalsSayWhy) {
  EXPECT_EQ(read_url("ftp://h/x", kWebOnly).error().message, "unsupported URL scheme: ftp");
  EXPECT_EQ(read_url("https://exa mple.com/", kWebOnly).error().message, "invalid URL");
  EXPECT_EQ(read_url("file://localhost/etc/passwd", kWebOrOther).error().message, "invalid URL: no host");
}

TEST(ReadUrl, WritesTheUrlBackInItsOneForm) {
  EXPECT_EQ(read_url("http://10.1.2.3:19480/pkg/AB", kWebOnly)->url, "http://10.1.2.3:19480/pkg/AB");
  EXPECT_EQ(read_url("http://10.1.2/pkg/ab", kWebOnly)->url, "http://10.1.0.2/pkg/ab");
  EXPECT_EQ(read_url("HTTP://h:019480", kWebOnly)->url, "http://h:19480/");
}

TEST(ReadUrl, BareHostDropsTheBracketsOfAnIpv6Address) {
  EXPECT_EQ(bare_host("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(bare_host("portal.example"), "portal.example");
  EXPECT_EQ(bare_host("127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace tarvexo
