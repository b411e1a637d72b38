#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_document_text.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

// Documents written by the real libraries (tests/dlp/documents/make_documents.py),
// read back by our own readers and run through the detectors.
TEST(DlpRealDocuments, WorkedValuesAreFoundInDocxXlsxAndPdf) {
  const fs::path dir = fs::temp_directory_path() / ("dlp-real-docs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string command = "/usr/bin/python3 '" TARVEXO_TEST_DATA_DIR "/dlp/documents/make_documents.py' '" +
                              dir.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  DlpPolicyConfig policy;
  policy.detect_vkn = true;
  for (const char* name : {"sample.docx", "sample.xlsx", "sample.pdf"}) {
    SCOPED_TRACE(name);
    const auto text = read_scan_file_text(dir / name);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const auto findings = detect_sensitive_data(*text, policy);
    ASSERT_EQ(findings.size(), 4u) << *text;
    EXPECT_EQ(findings[0].sample_redacted, "100******46");
    EXPECT_EQ(findings[1].sample_redacted, "TR33 **** **** **** 1326");
    EXPECT_EQ(findings[2].sample_redacted, "4111********1111");
    EXPECT_EQ(findings[3].sample_redacted, "12******90");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvexo::dlp
