// The PDFs that common writers make (tests/dlp/documents/pdf/, remade by
// make_pdfs.py there): each shows a TCKN, an IBAN, a card number and Turkish words,
// and each must give all of them through the PDF reader and the discovery scan.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_discovery.hpp"
#include "dlp/dlp_document_text.hpp"
#include "foundation/json.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(TARVEXO_TEST_DATA_DIR) / "dlp" / "documents" / "pdf";
constexpr const char* kWriters[] = {"libreoffice.pdf", "reportlab.pdf", "cairo.pdf",
                                    "ghostscript.pdf", "chromium.pdf",  "qpdf_object_streams.pdf"};
// make_pdfs.py: WORDS.
constexpr const char* kTurkishWords[] = {"Ayşe", "Yağmur", "İstanbul", "ılık"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void expect_planted_values(const std::string& text) {
  const auto findings = detect_sensitive_data(text, DlpPolicyConfig{});
  ASSERT_EQ(findings.size(), 3u) << text;
  EXPECT_EQ(findings[0].rule_type, "tckn");
  EXPECT_EQ(findings[0].sample_redacted, "100******46");
  EXPECT_EQ(findings[0].matched_count, 1u) << text;
  EXPECT_EQ(findings[1].rule_type, "tr_iban");
  EXPECT_EQ(findings[1].sample_redacted, "TR33 **** **** **** 1326");
  EXPECT_EQ(findings[1].matched_count, 1u) << text;
  EXPECT_EQ(findings[2].rule_type, "credit_card");
  EXPECT_EQ(findings[2].sample_redacted, "4111********1111");
  EXPECT_EQ(findings[2].matched_count, 1u) << text;
  for (const char* word : kTurkishWords) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
}

TEST(DlpPdfWriters, EveryWriterGivesThePlantedValuesAndTurkishWords) {
  for (const char* name : kWriters) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(kDir / name);
    ASSERT_FALSE(bytes.empty());
    const std::string text = extract_pdf_text(bytes);
    expect_planted_values(text);
    EXPECT_NE(text.find("Kimlik 10000000146"), std::string::npos) << text;
    EXPECT_NE(text.find("IBAN TR33 0006 1005 1978 6457 8413 26"), std::string::npos) << text;
    EXPECT_NE(text.find("Kart 4111 1111 1111 1111"), std::string::npos) << text;
    const auto through_file = read_scan_file_text(kDir / name);
    ASSERT_TRUE(through_file.has_value()) << through_file.error().message;
    EXPECT_EQ(*through_file, text);
  }
}

TEST(DlpPdfWriters, TheDiscoveryScanFindsEveryWriter) {
  const fs::path root = fs::temp_directory_path() / ("dlp-pdf-writers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  for (const char* name : kWriters) fs::copy_file(kDir / name, root / name);
  json::Value payload = json::Value::object();
  payload["paths"] = std::vector<json::Value>{root.string()};
  const auto result = run_dlp_discovery_scan(default_dlp_policy(), payload);
  ASSERT_TRUE(result.ok);
  const auto reply = json::Value::parse(result.message);
  EXPECT_EQ(reply["scanned_files"], std::size(kWriters));
  EXPECT_EQ(reply["sensitive_files"], std::size(kWriters)) << result.message;
  ASSERT_EQ(reply["findings"].size(), std::size(kWriters)) << result.message;
  for (const auto& finding : reply["findings"]) {
    EXPECT_EQ(finding["rule_type"], "tckn") << result.message;
    EXPECT_EQ(finding["sample_redacted"], "100******46");
    EXPECT_EQ(finding["matched_count"], 3) << result.message;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarvexo::dlp
