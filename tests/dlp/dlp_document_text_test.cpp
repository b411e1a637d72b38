#include "dlp/dlp_document_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvexo::dlp {
namespace {

std::string deflate_bytes(std::string_view data, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void put_le(std::string& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct ZipEntry {
  std::string name;
  std::string data;  // already compressed for method 8
  std::uint16_t method = 0;
  std::uint32_t declared_size = 0;  // 0: the data's own size
};

// A ZIP with local headers, one central directory and its end record. Entries may
// share one data offset (`shared_data`) to model many headers on one stream.
std::string build_zip(const std::vector<ZipEntry>& entries, bool shared_data = false) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (shared_data && i > 0) {
      offsets.push_back(offsets[0]);
      continue;
    }
    const ZipEntry& e = entries[i];
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += std::string("PK\x03\x04", 4);
    out += std::string(22, '\0');
    put_le(out, static_cast<std::uint32_t>(e.name.size()), 2);
    put_le(out, 0, 2);
    out += e.name;
    out += e.data;
  }
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    out += std::string("PK\x01\x02", 4);
    out += std::string(6, '\0');
    put_le(out, e.method, 2);
    out += std::string(8, '\0');
    put_le(out, e.declared_size ? e.declared_size : static_cast<std::uint32_t>(e.data.size()), 4);
    put_le(out, 0, 4);
    put_le(out, static_cast<std::uint32_t>(e.name.size()), 2);
    out += std::string(12, '\0');
    put_le(out, offsets[i], 4);
    out += e.name;
  }
  const auto dir_size = static_cast<std::uint32_t>(out.size() - dir_offset);
  out += std::string("PK\x05\x06", 4);
  out += std::string(6, '\0');
  put_le(out, static_cast<std::uint32_t>(entries.size()), 2);
  put_le(out, dir_size, 4);
  put_le(out, dir_offset, 4);
  put_le(out, 0, 2);
  return out;
}

TEST(DlpDocumentText, ZipEntriesAreStrippedOfMarkupInDirectoryOrder) {
  const std::string doc = "<w:t>Ad</w:t><w:t>Soyad</w:t>";
  const std::string zip = build_zip({
      {"[Content_Types].xml", "<Types/>", 0},
      {"word/document.xml", deflate_bytes(doc, -15), 8},
      {"word/media/a.png", "png", 0},
      {"word/bz.xml", "BZh9", 12},
      {"word/big.xml", "x", 0, 8388609},
  });
  const auto text = extract_document_text("rapor.DOCX", zip);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, " \n Ad Soyad \n");
  EXPECT_EQ(extract_document_text("belge", zip).value(), *text);
  EXPECT_EQ(extract_document_text("a.docx", "no zip here").error().message, "ZIP EOCD başlığı bulunamadı.");
  std::string bad_dir = zip;
  bad_dir[bad_dir.size() - 6] = '\x7f';  // directory offset beyond the file
  EXPECT_EQ(extract_ooxml_text(bad_dir).error().message, "ZIP Central Directory sınırı geçersiz.");
  EXPECT_EQ(extract_ooxml_text(std::string("PK\x05\x06", 4)).value(), "");
}

TEST(DlpDocumentText, PdfLiteralStringsAlsoInsideCompressedStreams) {
  std::string nested;
  collect_pdf_literal_text("(a(b)c) (x\\)\\ny) \xE7", nested);
  EXPECT_EQ(nested, "a(b)c x)\ny ");
  const std::string content = "BT (Merhaba) Tj ET";
  const std::string pdf = "%PDF-1.4\n1 0 obj <</Filter /FlateDecode>> stream\r\n" + deflate_bytes(content, 15) +
                          "\nendstream\n2 0 obj stream\nnot zlib at all\nendstream\n%%EOF";
  const std::string text = extract_pdf_text(pdf);
  EXPECT_NE(text.find("Merhaba "), std::string::npos);
  EXPECT_EQ(extract_document_text("belge", pdf).value(), text);
}

TEST(DlpDocumentText, ExtensionsSizesAndPlainText) {
  EXPECT_EQ(extract_document_text(".bashrc", "export A=1").error().message, "Desteklenmeyen dosya uzantısı.");
  EXPECT_EQ(extract_document_text("a.tar.gz", "\x1f\x8b").error().message, "Desteklenmeyen dosya uzantısı.");
  EXPECT_EQ(extract_document_text("a.txt", "").error().message, "Dosya boş veya boyut sınırı (>15 MB) dışında.");
  EXPECT_EQ(extract_document_text("a.txt", std::string(15728641, 'a')).error().message,
            "Dosya boş veya boyut sınırı (>15 MB) dışında.");
  std::string big(2097151, 'a');
  big += "\xC5\x9F";
  big += std::string(1000, 'b');
  const auto text = extract_document_text("Rapor.TXT", big).value();
  EXPECT_EQ(text.substr(2097151), "\xEF\xBF\xBD");
}

// Both documents would inflate far more than the per-document budget if every
// entry or stream were inflated in full.
TEST(DlpDocumentText, AdversarialDocumentsStopAtTheInflateBudget) {
  std::size_t inflated = 0;
  set_inflate_observer([&](std::size_t produced) { inflated += produced; });

  // Pure markup strips to one blank, so the text never fills up.
  std::string markup;
  while (markup.size() < kMaxExtractedTextBytes) markup += "<a>";
  std::vector<ZipEntry> entries(kMaxZipEntries, ZipEntry{"x.xml", deflate_bytes(markup, -15), 8});
  // Only the inflating is measured; the reader may well refuse the document.
  (void)extract_ooxml_text(build_zip(entries, true));
  EXPECT_LE(inflated, kMaxInflatedBytesPerDocument);
  EXPECT_GE(inflated, kMaxInflatedBytesPerDocument - kMaxExtractedTextBytes);

  inflated = 0;
  const std::string zeros(kMaxExtractedTextBytes, '\0');
  const std::string stream = "stream\n" + deflate_bytes(zeros, 15) + "\nendstream\n";
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 200; ++i) pdf += stream;
  (void)extract_pdf_text(pdf);
  EXPECT_LE(inflated, kMaxInflatedBytesPerDocument);
  EXPECT_GE(inflated, kMaxInflatedBytesPerDocument - kMaxExtractedTextBytes);
  set_inflate_observer(nullptr);
}

TEST(DlpDocumentText, FilesAreNeverFollowedThroughLinksNorWaitedOn) {
  const auto dir = std::filesystem::temp_directory_path() / ("dlp-doc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "real");
  std::ofstream(dir / "real" / "a.txt") << "Kimlik 10000000146";
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(read_scan_file_text(dir / "real" / "a.txt").value(), "Kimlik 10000000146");
  EXPECT_EQ(read_scan_file_text(dir / "link" / "a.txt").error().message,
            "Sembolik bağlantı / reparse point taranmaz.");
  ASSERT_EQ(::mkfifo((dir / "f.txt").c_str(), 0600), 0);
  EXPECT_EQ(read_scan_file_text(dir / "f.txt").error().message, "Normal dosya değil.");
  std::ofstream(dir / "empty.txt").close();
  EXPECT_EQ(read_scan_file_text(dir / "empty.txt").error().message,
            "Dosya boş veya boyut sınırı (>15 MB) dışında.");
  EXPECT_TRUE(read_scan_file_text(dir / "missing.txt").error().message.starts_with("Dosya bilgisi okunamadı: "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvexo::dlp
