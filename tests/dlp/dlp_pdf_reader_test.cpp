// The PDF reader on documents built here: filter chains, text operators, fonts and
// their maps, object and cross-reference streams, and broken or hostile files.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_document_decode.hpp"
#include "dlp/dlp_document_text.hpp"

namespace tarvexo::dlp {
namespace {

std::string zlib_bytes(std::string_view data) {
  z_stream stream{};
  deflateInit(&stream, 9);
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

std::string ascii85(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, data.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
    }
    if (group == 0 && n == 4) {
      out.push_back('z');
      continue;
    }
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = static_cast<char>('!' + group % 85);
      group /= 85;
    }
    out.append(digits, n + 1);
    if (i % 60 == 0) out.push_back('\n');
  }
  return out + "~>";
}

std::string ascii_hex(std::string_view data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    out.push_back(digits[(static_cast<unsigned char>(c) >> 4)]);
    out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    out.push_back(' ');
  }
  return out + ">";
}

// Literal runs of at most 128 bytes, and every run of four equal bytes repeated.
std::string run_length(std::string_view data) {
  std::string out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t same = 1;
    while (i + same < data.size() && data[i + same] == data[i] && same < 128) ++same;
    if (same >= 4) {
      out.push_back(static_cast<char>(257 - same));
      out.push_back(data[i]);
      i += same;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(data.size() - i, 3);
    out.push_back(static_cast<char>(n - 1));
    out.append(data.substr(i, n));
    i += n;
  }
  return out + '\x80';
}

// Numbered objects, a catalog and a trailer; no cross-reference table, which the
// reader does not need.
struct PdfBuilder {
  std::vector<std::string> bodies;
  int add(std::string body) {
    bodies.push_back(std::move(body));
    return static_cast<int>(bodies.size());
  }
  static std::string stream(const std::string& dict, std::string_view data) {
    return "<<" + dict + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + std::string(data) +
           "\nendstream";
  }
  static std::string ref(int num) { return std::to_string(num) + " 0 R"; }
  std::string build(int root, bool with_trailer = true) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    if (with_trailer) out += "trailer\n<< /Root " + ref(root) + " /Size " + std::to_string(bodies.size() + 1) + " >>\n";
    return out + "%%EOF\n";
  }
};

constexpr std::string_view kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// One page per content, all with font /F1.
std::string pages_pdf(const std::vector<std::string>& contents, std::string_view font = kHelvetica,
                      const std::string& content_dict = "", bool compress = false) {
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("");  // the page tree, written once the pages are known
  const int font_num = pdf.add(std::string(font));
  std::string kids;
  for (const std::string& content : contents) {
    const int stream = pdf.add(PdfBuilder::stream(content_dict, compress ? zlib_bytes(content) : content));
    kids += PdfBuilder::ref(pdf.add("<< /Type /Page /Parent 2 0 R /Contents " + PdfBuilder::ref(stream) + " >>")) + " ";
  }
  pdf.bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) +
                  " /Resources << /Font << /F1 " + PdfBuilder::ref(font_num) + " >> >> >>";
  return pdf.build(catalog);
}

TEST(DlpPdfReader, FilterChainsDecodeInTheirOrder) {
  const std::string content = "BT /F1 12 Tf 72 700 Td (Kimlik 10000000146) Tj ET";
  InflateBudget budget;
  const std::vector<PdfFilterStep> a85_flate{{"ASCII85Decode"}, {"FlateDecode"}};
  EXPECT_EQ(decode_pdf_filters(ascii85(zlib_bytes(content)), a85_flate, 1 << 20, budget), content);
  const std::vector<PdfFilterStep> hex_rl{{"AHx"}, {"RL"}};
  EXPECT_EQ(decode_pdf_filters(ascii_hex(run_length(content + "0000000")), hex_rl, 1 << 20, budget),
            content + "0000000");
  // The LZW example of the PDF reference: 45 45 45 45 45 65 45 45 45 66.
  const std::vector<PdfFilterStep> lzw{{"LZWDecode"}};
  EXPECT_EQ(decode_pdf_filters(std::string("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9), lzw, 100, budget),
            "-----A---B");
  // PNG "Up" rows of three columns behind Flate, as cross-reference streams use them.
  const std::string rows = std::string("\x02\x01\x02\x03\x02\x01\x01\x01", 8);
  PdfFilterStep png{"FlateDecode"};
  png.predictor = 12;
  png.columns = 3;
  EXPECT_EQ(decode_pdf_filters(zlib_bytes(rows), std::vector{png}, 100, budget), std::string("\x01\x02\x03\x02\x03\x04", 6));
  // Image filters yield no text, wherever they stand in the chain.
  EXPECT_EQ(decode_pdf_filters("x", std::vector<PdfFilterStep>{{"DCTDecode"}}, 100, budget), std::nullopt);
  EXPECT_EQ(decode_pdf_filters("x", std::vector<PdfFilterStep>{{"FlateDecode"}, {"JBIG2Decode"}}, 100, budget),
            std::nullopt);
  EXPECT_EQ(decode_pdf_filters("x", std::vector<PdfFilterStep>(kMaxPdfFilters + 1, {"AHx"}), 100, budget),
            std::nullopt);
  // Broken data gives what came before the fault.
  EXPECT_EQ(decode_pdf_filters("4142 43 zz 44>", std::vector<PdfFilterStep>{{"ASCIIHexDecode"}}, 100, budget), "ABC");
}

TEST(DlpPdfReader, EveryFilterCountsAgainstTheDocumentBudget) {
  std::size_t seen = 0;
  set_inflate_observer([&](std::size_t produced) { seen += produced; });
  InflateBudget budget;
  budget.remaining = 10;
  const std::string data(100, 'a');
  EXPECT_EQ(decode_pdf_filters(ascii_hex(data), std::vector<PdfFilterStep>{{"AHx"}}, 1000, budget)->size(), 10u);
  EXPECT_EQ(budget.remaining, 0u);
  EXPECT_EQ(decode_pdf_filters(zlib_bytes(data), std::vector<PdfFilterStep>{{"Fl"}}, 1000, budget), "");
  set_inflate_observer(nullptr);
  EXPECT_EQ(seen, 10u);
}

TEST(DlpPdfReader, ReportLabDefaultsAscii85OverFlate) {
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.add("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  pdf.add(PdfBuilder::stream(" /Filter [ /ASCII85Decode /FlateDecode ]",
                             ascii85(zlib_bytes("BT /F1 12 Tf 1 0 0 1 72 720 Tm (Kimlik 10000000146) Tj T* ET"))));
  pdf.add(std::string(kHelvetica));
  const std::string text = extract_pdf_text(pdf.build(catalog));
  EXPECT_NE(text.find("Kimlik 10000000146"), std::string::npos) << text;
}

TEST(DlpPdfReader, TextOperatorsKeepNumbersWholeAndWordsApart) {
  const std::string text = extract_pdf_text(pages_pdf({
      "BT /F1 10 Tf 50 700 Td [(1000)-20(0000146)] TJ ET\n"         // kerning inside a number
      "BT /F1 10 Tf 50 680 Td [(Kimlik)-400(10000000147)] TJ ET\n"  // a word gap made by kerning
      "BT /F1 10 Tf 12 TL 50 660 Td (a) Tj (b) ' 1 2 (c) \" ET\n"  // ' and " start new lines
      "BT /F1 10 Tf 50 600 Td <4B61727420> Tj (4111\\0401111) Tj [( 1111 1111)] TJ ET\n"
      "BT /F1 10 Tf 50 580 Td (line\\\njoined \\(x\\) \\\\ \\101) Tj ET",
  }));
  EXPECT_NE(text.find("10000000146\nKimlik 10000000147\na\nb\nc\nKart 4111 1111 1111 1111\nlinejoined (x) \\ A"),
            std::string::npos)
      << text;
}

TEST(DlpPdfReader, PenMovesWithKnownWidthsDecideOnBlanks) {
  // Widths of 500 thousandths: the second string starts where the first ended (no
  // blank), the third after a gap of one em (a blank).
  const std::string font =
      "<< /Type /Font /Subtype /TrueType /BaseFont /X /FirstChar 48 /LastChar 57 /Widths [500 500 500 500 500 500 "
      "500 500 500 500] /Encoding /WinAnsiEncoding >>";
  const std::string text =
      extract_pdf_text(pages_pdf({"BT /F1 10 Tf 100 700 Td (1000) Tj ET BT /F1 10 Tf 120 700 Td (0000146) Tj ET "
                                  "BT /F1 10 Tf 165 700 Td (55) Tj ET"},
                                 font));
  EXPECT_NE(text.find("10000000146 55"), std::string::npos) << text;
}

TEST(DlpPdfReader, SimpleFontEncodingsAndDifferences) {
  const std::string mac = extract_pdf_text(pages_pdf(
      {"BT /F1 12 Tf 72 700 Td (M\\237\\247teri) Tj ET"},
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /MacRomanEncoding >>"));
  EXPECT_NE(mac.find("Müßteri"), std::string::npos) << mac;
  const std::string differences = extract_pdf_text(pages_pdf(
      {"BT /F1 12 Tf 72 700 Td (Ay\\200e Ya\\201mur \\202stanbul \\203l\\203k \\204) Tj ET"},
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /BaseEncoding /WinAnsiEncoding "
      "/Differences [128 /scedilla /gbreve /Idotaccent /dotlessi /uni015E] >> >>"));
  EXPECT_NE(differences.find("Ayşe Yağmur İstanbul ılık Ş"), std::string::npos) << differences;
}

// A Type0 font whose encoding CMap mixes one-byte codes (00-7F) and two-byte codes
// (8140-9FFC), mapped by a ToUnicode CMap with bfchar and both bfrange forms.
TEST(DlpPdfReader, CompositeFontsThroughTheirToUnicodeMap) {
  const std::string to_unicode =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "2 begincodespacerange <00> <7F> <8140> <9FFC> endcodespacerange\n"
      "2 beginbfchar <20> <0020> <8141> <0130> endbfchar\n"
      "3 beginbfrange <30> <39> <0030>\n<8150> <8152> [<015F> <011F> <0131>]\n<41> <5A> <0041> endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  const std::string encoding = "begincmap 2 begincodespacerange <00> <7F> <8140> <9FFC> endcodespacerange endcmap";
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.add("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  pdf.add(PdfBuilder::stream(" /Filter /FlateDecode",
                             zlib_bytes("BT /F1 12 Tf 72 700 Td <4B 20 3130303030303030313436 20 8141 8150 8151 8152> Tj ET")));
  pdf.add("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding 6 0 R /ToUnicode 7 0 R /DescendantFonts [8 0 R] >>");
  pdf.add(PdfBuilder::stream(" /Type /CMap", encoding));
  pdf.add(PdfBuilder::stream(" /Filter /FlateDecode", zlib_bytes(to_unicode)));
  pdf.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 600 /W [0 [500 500] 48 57 556] >>");
  const std::string text = extract_pdf_text(pdf.build(catalog));
  EXPECT_NE(text.find("K 10000000146 İşğı"), std::string::npos) << text;
}

TEST(DlpPdfReader, ObjectsInsideObjectStreamsWithACrossReferenceStream) {
  // Catalog, page tree, page and font live in an object stream; the catalog is
  // named by a cross-reference stream's dictionary, not by a trailer.
  const std::vector<std::pair<int, std::string>> packed{
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 4 0 R >> >> >>"},
      {3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>"},
      {4, std::string(kHelvetica)},
  };
  std::string header;
  std::string objects;
  for (const auto& [num, body] : packed) {
    header += std::to_string(num) + " " + std::to_string(objects.size()) + " ";
    objects += body + "\n";
  }
  std::string out = "%PDF-1.5\n";
  out += "5 0 obj\n" + PdfBuilder::stream(" /Filter /FlateDecode", zlib_bytes("BT /F1 9 Tf 9 9 Td (Kart 4111 1111 1111 1111) Tj ET")) + "\nendobj\n";
  out += "6 0 obj\n" +
         PdfBuilder::stream(" /Type /ObjStm /N 4 /First " + std::to_string(header.size()) + " /Filter /FlateDecode",
                            zlib_bytes(header + objects)) +
         "\nendobj\n";
  out += "7 0 obj\n" + PdfBuilder::stream(" /Type /XRef /Size 8 /W [1 2 1] /Root 1 0 R", std::string(32, '\0')) +
         "\nendobj\nstartxref\n0\n%%EOF\n";
  const std::string text = extract_pdf_text(out);
  EXPECT_NE(text.find("Kart 4111 1111 1111 1111"), std::string::npos) << text;
  const auto findings = detect_sensitive_data(text, DlpPolicyConfig{});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].matched_count, 1u);
}

TEST(DlpPdfReader, AnUncompressedPageIsCountedOnce) {
  const std::string text = extract_pdf_text(pages_pdf({"BT /F1 12 Tf 72 700 Td (Kimlik 10000000146) Tj ET"}));
  const auto findings = detect_sensitive_data(text, DlpPolicyConfig{});
  ASSERT_EQ(findings.size(), 1u) << text;
  EXPECT_EQ(findings[0].matched_count, 1u) << text;
}

TEST(DlpPdfReader, FormsAndPagesOutsideTheTree) {
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.add("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> /XObject << /X1 6 0 R >> >> "
          "/Contents 4 0 R >>");
  pdf.add(PdfBuilder::stream("", "q 1 0 0 1 10 10 cm /X1 Do Q BI /W 2 /H 2 ID \x01(\xff) EI BT /F1 9 Tf (after) Tj ET"));
  pdf.add(std::string(kHelvetica));
  // A form that draws itself stops at the depth bound.
  pdf.add(PdfBuilder::stream(" /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Matrix [1 0 0 1 0 0]",
                             "BT /F1 9 Tf 0 0 Td (form) Tj ET /X1 Do"));
  const std::string text = extract_pdf_text(pdf.build(catalog));
  std::size_t forms = 0;
  for (std::size_t at = text.find("form"); at != std::string::npos; at = text.find("form", at + 1)) ++forms;
  EXPECT_EQ(forms, kMaxPdfFormDepth) << text;
  EXPECT_NE(text.find("after"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc3\xbf"), std::string::npos) << text;  // nothing of the inline image
}

TEST(DlpPdfReader, ABrokenFileGivesTheTextReadSoFar) {
  const std::string whole = pages_pdf({"BT /F1 12 Tf 72 700 Td (Kimlik 10000000146) Tj ET",
                                       "BT /F1 12 Tf 72 700 Td (Kart 4111 1111 1111 1111) Tj ET"},
                                      kHelvetica, " /Filter /FlateDecode", true);
  // Cut inside the second page's content stream: no trailer, no second page.
  const std::size_t second = whole.find("stream", whole.find("Kids")) ;
  const std::size_t cut = whole.find("endstream", whole.find("endstream", second) + 9) - 5;
  const std::string text = extract_pdf_text(whole.substr(0, cut));
  EXPECT_NE(text.find("Kimlik 10000000146"), std::string::npos) << text;
  // Every prefix of a real file reads without a fault.
  std::ifstream in(std::filesystem::path(TARVEXO_TEST_DATA_DIR) / "dlp/documents/pdf/libreoffice.pdf", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string real = bytes.str();
  for (std::size_t size = 0; size < real.size(); size += 97) (void)extract_pdf_text(real.substr(0, size));
}

TEST(DlpPdfReader, HostileStructuresStayBounded) {
  // Deep nesting, a huge bfrange, many saved states, a long page-tree cycle.
  std::string deep = "%PDF-1.4\n1 0 obj\n" + std::string(200000, '[') + "\nendobj\n";
  EXPECT_NO_FATAL_FAILURE((void)extract_pdf_text(deep));
  std::string dicts = "%PDF-1.4\n1 0 obj\n";
  for (int i = 0; i < 100000; ++i) dicts += "<</A ";
  EXPECT_NO_FATAL_FAILURE((void)extract_pdf_text(dicts));

  const std::string to_unicode = "begincmap 1 beginbfrange <0000> <FFFF> <0041> endbfrange endcmap";
  PdfBuilder pdf;
  const int catalog = pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [3 0 R 2 0 R 3 0 R] /Count 1 >>");
  pdf.add("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  pdf.add(PdfBuilder::stream("", std::string(100000, 'q') + " BT /F1 9 Tf <00000000 00000001> Tj ET"));
  pdf.add("<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>");
  pdf.add(PdfBuilder::stream("", to_unicode));
  const std::string text = extract_pdf_text(pdf.build(catalog));
  EXPECT_NE(text.find("AAAB"), std::string::npos) << text;

  // Stream lengths that name the next stream, 50000 deep.
  std::string chain = "%PDF-1.4\n";
  for (int i = 1; i <= 50000; ++i) {
    chain += std::to_string(i) + " 0 obj << /Length " + std::to_string(i + 1) + " 0 R >> stream\nx\nendstream endobj\n";
  }
  EXPECT_NO_FATAL_FAILURE((void)extract_pdf_text(chain));

  // One page drawing a 1 MiB unfiltered form 100000 times stops at the budgets.
  PdfBuilder fan;
  const int root = fan.add("<< /Type /Catalog /Pages 2 0 R >>");
  fan.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  fan.add("<< /Type /Page /Parent 2 0 R /Resources << /XObject << /X1 5 0 R >> >> /Contents 4 0 R >>");
  std::string draws;
  for (int i = 0; i < 100000; ++i) draws += "/X1 Do\n";
  fan.add(PdfBuilder::stream("", draws));
  fan.add(PdfBuilder::stream(" /Subtype /Form", std::string(1 << 20, ' ')));
  const auto start = std::chrono::steady_clock::now();
  (void)extract_pdf_text(fan.build(root));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tarvexo::dlp
