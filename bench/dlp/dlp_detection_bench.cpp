// Detection over mixed text (prose, numbers, identity, IBAN and card values) with the
// default policy, with 50 keywords and 20 custom patterns, the two documents built
// to make the readers inflate far more than they keep, and PDF text extraction over
// the committed writers' PDFs and a 20 MiB multi-page document.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_document_text.hpp"

namespace {

using namespace tarvexo::dlp;

std::string mixed_text(std::size_t bytes) {
  const std::string pieces[] = {
      "Müşteri kaydı güncellendi; sipariş 2024-11-03 tarihinde teslim edildi. ",
      "Kimlik 10000000146 ile başvuru alındı. ",
      "Ödeme TR33 0006 1005 1978 6457 8413 26 hesabına yapıldı. ",
      "Kart 4111 1111 1111 1111 ile ödendi, fatura no 2024000123. ",
      "Toplam 1.234,56 TL; telefon 0212 555 12 34; şube 17. ",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += pieces[i % std::size(pieces)];
  return text;
}

void BM_DetectDefaultPolicy(benchmark::State& state) {
  const std::string text = mixed_text(4 << 20);
  const DlpPolicyConfig policy;
  for (auto _ : state) benchmark::DoNotOptimize(detect_sensitive_data(text, policy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectDefaultPolicy)->Unit(benchmark::kMillisecond);

void BM_DetectKeywordsAndPatterns(benchmark::State& state) {
  const std::string text = mixed_text(4 << 20);
  DlpPolicyConfig policy;
  for (int i = 0; i < 50; ++i) policy.custom_keywords.push_back("anahtar" + std::to_string(i));
  for (int i = 0; i < 20; ++i) policy.custom_regexes.push_back("PRJ-" + std::to_string(i) + "-[0-9]{4}");
  for (auto _ : state) benchmark::DoNotOptimize(detect_sensitive_data(text, policy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectKeywordsAndPatterns)->Unit(benchmark::kMillisecond);

std::string compress(const std::string& data, int window_bits) {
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

// 1024 directory entries all pointing at one deflate stream of pure markup.
std::string shared_stream_zip() {
  std::string markup;
  while (markup.size() < kMaxExtractedTextBytes) markup += "<a>";
  const std::string data = compress(markup, -15);
  std::string out = std::string("PK\x03\x04", 4) + std::string(22, '\0');
  put_le(out, 5, 2);
  put_le(out, 0, 2);
  out += "x.xml" + data;
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < kMaxZipEntries; ++i) {
    out += std::string("PK\x01\x02", 4) + std::string(6, '\0');
    put_le(out, 8, 2);
    out += std::string(8, '\0');
    put_le(out, static_cast<std::uint32_t>(data.size()), 4);
    put_le(out, 0, 4);
    put_le(out, 5, 2);
    out += std::string(12, '\0');
    put_le(out, 0, 4);
    out += "x.xml";
  }
  const auto dir_size = static_cast<std::uint32_t>(out.size() - dir_offset);
  out += std::string("PK\x05\x06", 4) + std::string(6, '\0');
  put_le(out, static_cast<std::uint32_t>(kMaxZipEntries), 2);
  put_le(out, dir_size, 4);
  put_le(out, dir_offset, 4);
  put_le(out, 0, 2);
  return out;
}

// Thousands of tiny high-ratio streams that inflate to no text.
std::string many_streams_pdf() {
  const std::string stream = "stream\n" + compress(std::string(kMaxExtractedTextBytes, '\0'), 15) + "\nendstream\n";
  std::string pdf = "%PDF-1.4\n";
  while (pdf.size() + stream.size() < kMaxScanFileBytes) pdf += stream;
  return pdf;
}

void BM_AdversarialZip(benchmark::State& state) {
  const std::string zip = shared_stream_zip();
  for (auto _ : state) benchmark::DoNotOptimize(extract_ooxml_text(zip));
}
BENCHMARK(BM_AdversarialZip)->Unit(benchmark::kMillisecond);

void BM_AdversarialPdf(benchmark::State& state) {
  const std::string pdf = many_streams_pdf();
  for (auto _ : state) benchmark::DoNotOptimize(extract_pdf_text(pdf));
}
BENCHMARK(BM_AdversarialPdf)->Unit(benchmark::kMillisecond);

// The PDFs of tests/dlp/documents/pdf (LibreOffice, ReportLab, cairo, Ghostscript,
// Chromium, qpdf object streams), read one after the other.
std::vector<std::string> committed_pdfs() {
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "dlp" / "documents" / "pdf";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".pdf") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files.push_back(bytes.str());
  }
  return files;
}

void BM_PdfCommittedWriters(benchmark::State& state) {
  const std::vector<std::string> files = committed_pdfs();
  std::size_t bytes = 0;
  for (const std::string& file : files) bytes += file.size();
  if (files.empty()) state.SkipWithError("no committed PDFs found");
  for (auto _ : state) {
    for (const std::string& file : files) benchmark::DoNotOptimize(extract_pdf_text(file));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_PdfCommittedWriters)->Unit(benchmark::kMicrosecond);

std::string hex_codes(std::u32string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out = "<";
  for (char32_t c : text) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(c >> shift) & 15]);
  }
  return out + ">";
}

// A multi-page document laid out as office writers do: a Type0 font with a
// ToUnicode map, each line a TJ of hex strings with kerning, Flate content streams,
// and a JPEG image on every page (skipped by the reader). About 800 bytes of text per
// page, so the whole document stays under the 2 MiB text bound and is read to its end.
std::string multi_page_pdf(std::size_t target_bytes) {
  const std::u32string lines[] = {
      U"Müşteri kaydı güncellendi; sipariş 2024-11-03 tarihinde teslim edildi, İstanbul.",
      U"Kimlik 10000000146 ile başvuru alındı; ödeme TR33 0006 1005 1978 6457 8413 26.",
      U"Kart 4111 1111 1111 1111 ile ödendi, fatura no 2024000123; ılık bir gün geçti.",
      U"Toplam 1.234,56 TL; telefon 0212 555 12 34; şube 17, Yağmur Ayşe imzaladı.",
  };
  std::string content;
  for (int i = 0; i < 10; ++i) {
    const std::u32string& line = lines[i % 4];
    const std::size_t half = line.size() / 2;
    content += "BT 56.8 " + std::to_string(775 - 12 * i) + " Td /F1 10 Tf[" + hex_codes(line.substr(0, half)) +
               "-3" + hex_codes(line.substr(half)) + "]TJ ET\n";
  }
  const std::string page_content = compress(content, 15);
  std::mt19937 random(7);
  std::string image(9000, '\0');
  for (char& c : image) c = static_cast<char>(random());

  std::vector<std::string> objects;
  auto add = [&](std::string body) {
    objects.push_back(std::move(body));
    return objects.size();
  };
  auto stream = [](const std::string& dict, const std::string& data) {
    return "<<" + dict + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream";
  };
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("");
  const std::string to_unicode = "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                 "1 beginbfrange <0020> <017F> <0020> endbfrange endcmap";
  const std::size_t cmap = add(stream(" /Filter /FlateDecode", compress(to_unicode, 15)));
  const std::size_t cid_font = add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /BAAAAA+DejaVuSans "
                                   "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                                   "/DW 600 /W [32 [318 401 460] 48 57 636] >>");
  const std::size_t font = add("<< /Type /Font /Subtype /Type0 /BaseFont /BAAAAA+DejaVuSans /Encoding /Identity-H "
                               "/DescendantFonts [" + std::to_string(cid_font) + " 0 R] /ToUnicode " +
                               std::to_string(cmap) + " 0 R >>");
  std::string kids;
  std::size_t size = 0;
  std::size_t pages = 0;
  while (size < target_bytes) {
    const std::size_t contents = add(stream(" /Filter /FlateDecode", page_content));
    const std::size_t picture =
        add(stream(" /Type /XObject /Subtype /Image /Width 60 /Height 50 /ColorSpace /DeviceRGB "
                   "/BitsPerComponent 8 /Filter /DCTDecode", image));
    const std::size_t page =
        add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(contents) +
            " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> /XObject << /Im1 " +
            std::to_string(picture) + " 0 R >> >> >>");
    kids += std::to_string(page) + " 0 R ";
    size += page_content.size() + image.size() + 400;
    ++pages;
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string pdf = "%PDF-1.7\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  return pdf + "trailer\n<< /Root 1 0 R /Size " + std::to_string(objects.size() + 1) + " >>\n%%EOF\n";
}

void BM_PdfMultiPage20MiB(benchmark::State& state) {
  const std::string pdf = multi_page_pdf(20 << 20);
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    const std::string text = extract_pdf_text(pdf);
    text_bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
  state.counters["pdf_MiB"] = static_cast<double>(pdf.size()) / (1 << 20);
  state.counters["text_KiB"] = static_cast<double>(text_bytes) / 1024;
}
BENCHMARK(BM_PdfMultiPage20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
