// Detection over mixed text (prose, numbers, identity, IBAN and card values) with the
// default policy, with 50 keywords and 20 custom patterns, and the two documents
// built to make the readers inflate far more than they keep.
#include <benchmark/benchmark.h>
#include <zlib.h>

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

}  // namespace
