#include "collectors/netflow/flow_upload.hpp"

#include <gtest/gtest.h>

namespace tarvexo::collectors::netflow {
namespace {

TEST(IngestDisplayForm, KeepsOnlySchemeAndAuthority) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  static constexpr Case kCases[] = {
      {"https://ingest.example", "https://ingest.example"},
      {"https://ingest.example:8443/v1/flows", "https://ingest.example:8443"},
      {"https://ingest.example/v1/flows?token=abc", "https://ingest.example"},
      {"https://ingest.example?token=abc", "https://ingest.example"},
      {"https://ingest.example:8443?token=abc/x", "https://ingest.example:8443"},
      {"https://ingest.example#token=abc", "https://ingest.example"},
      {"https://ingest.example#a?b/c", "https://ingest.example"},
      {"http://[::1]:9000?key=1", "http://[::1]:9000"},
      {"https://user:secret@ingest.example/v1", "https://ingest.example"},
      {"ingest.example?token=abc", ""},
      {"https://[::1", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ingest_display_form(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
