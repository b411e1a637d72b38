#include "dlp/dlp_document_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/encoding.hpp"

namespace tarvexo::dlp {
// File-local helpers in a named namespace: the area is compiled in unity batches.
namespace decode_detail {
namespace {

std::mutex observer_mutex;
InflateObserver inflate_observer;

// Every decoded byte, of any filter, leaves the document's budget and is shown to
// the test seam.
void spend_decoded(std::size_t produced, InflateBudget& budget) {
  budget.remaining -= std::min(produced, budget.remaining);
  std::lock_guard lock(observer_mutex);
  if (inflate_observer) inflate_observer(produced);
}

Inflated inflate_once(std::string_view data, int window_bits, std::size_t max_out) {
  Inflated result;
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return result;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  std::array<char, 65536> chunk{};
  int rc = Z_OK;
  while (result.bytes.size() < max_out) {
    const std::size_t want = std::min(chunk.size(), max_out - result.bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(want);
    rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = want - stream.avail_out;
    result.bytes.append(chunk.data(), produced);
    if (rc != Z_OK || (produced == 0 && stream.avail_in == 0)) break;
  }
  inflateEnd(&stream);
  result.ok = rc == Z_STREAM_END || result.bytes.size() >= max_out;
  return result;
}

bool is_pdf_white(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

std::string decode_ascii_hex(std::string_view data, std::size_t max_out) {
  std::string out;
  HexPairWriter bytes(out);
  for (char c : data) {
    if (out.size() >= max_out || c == '>') break;
    if (is_pdf_white(c)) continue;
    const int v = hex_digit_value(c);
    if (v < 0) break;
    bytes.digit(v);
  }
  if (out.size() < max_out) bytes.finish();
  return out;
}

std::string decode_ascii85(std::string_view data, std::size_t max_out) {
  std::string out;
  std::uint64_t group = 0;
  int count = 0;
  auto flush = [&](int digits) {
    // A final group of n digits (2..4) gives n - 1 bytes, padded with 'u'.
    for (int i = digits; i < 5; ++i) group = group * 85 + 84;
    const std::array<char, 4> bytes{static_cast<char>((group >> 24) & 0xFF), static_cast<char>((group >> 16) & 0xFF),
                                    static_cast<char>((group >> 8) & 0xFF), static_cast<char>(group & 0xFF)};
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(digits - 1), max_out - out.size());
    out.append(bytes.data(), n);
    group = 0;
    count = 0;
  };
  std::size_t i = 0;
  if (data.starts_with("<~")) i = 2;
  for (; i < data.size() && out.size() < max_out; ++i) {
    const char c = data[i];
    if (is_pdf_white(c)) continue;
    if (c == '~') break;
    if (c == 'z' && count == 0) {
      out.append(std::min<std::size_t>(4, max_out - out.size()), '\0');
      continue;
    }
    if (c < '!' || c > 'u') break;
    group = group * 85 + static_cast<std::uint64_t>(c - '!');
    if (++count == 5) {
      if (group > UINT32_MAX) break;
      flush(5);
    }
  }
  if (count > 1 && out.size() < max_out) flush(count);
  return out;
}

std::string decode_run_length(std::string_view data, std::size_t max_out) {
  std::string out;
  std::size_t i = 0;
  while (i < data.size() && out.size() < max_out) {
    const auto length = static_cast<unsigned char>(data[i++]);
    if (length == 128) break;
    if (length < 128) {
      const std::size_t n = std::min({static_cast<std::size_t>(length) + 1, data.size() - i, max_out - out.size()});
      out.append(data.substr(i, n));
      i += static_cast<std::size_t>(length) + 1;
    } else {
      if (i >= data.size()) break;
      out.append(std::min<std::size_t>(257 - length, max_out - out.size()), data[i++]);
    }
  }
  return out;
}

std::string decode_lzw(std::string_view data, std::size_t max_out, int early_change) {
  struct Entry {
    std::uint16_t prefix;
    std::uint16_t length;
    unsigned char last;
    unsigned char first;
  };
  std::vector<Entry> table;
  table.reserve(4096);
  auto reset = [&] {
    table.clear();
    for (int i = 0; i < 256; ++i) {
      table.push_back({0xFFFF, 1, static_cast<unsigned char>(i), static_cast<unsigned char>(i)});
    }
    table.push_back({0xFFFF, 0, 0, 0});  // 256: clear
    table.push_back({0xFFFF, 0, 0, 0});  // 257: end of data
  };
  reset();
  std::string out;
  std::string word;
  int width = 9;
  std::uint32_t buffer = 0;
  int held = 0;
  int previous = -1;
  std::size_t i = 0;
  const int early = early_change != 0 ? 1 : 0;
  while (out.size() < max_out) {
    while (held < width && i < data.size()) {
      buffer = (buffer << 8) | static_cast<unsigned char>(data[i++]);
      held += 8;
    }
    if (held < width) break;
    const int code = static_cast<int>((buffer >> (held - width)) & ((1u << width) - 1));
    held -= width;
    if (code == 256) {
      reset();
      width = 9;
      previous = -1;
      continue;
    }
    if (code == 257) break;
    const int size = static_cast<int>(table.size());
    if (code > size || (code == size && previous < 0) || code == 256 || code == 257) break;
    // The word of `code` (or, for the code being defined, the previous word plus its first byte).
    const int walk = code < size ? code : previous;
    word.assign(table[static_cast<std::size_t>(walk)].length, '\0');
    for (int at = walk, pos = static_cast<int>(word.size()) - 1; at != 0xFFFF && pos >= 0; --pos) {
      word[static_cast<std::size_t>(pos)] = static_cast<char>(table[static_cast<std::size_t>(at)].last);
      at = table[static_cast<std::size_t>(at)].prefix;
    }
    if (code == size) word.push_back(word.front());
    if (previous >= 0 && table.size() < 4096) {
      const Entry& before = table[static_cast<std::size_t>(previous)];
      table.push_back({static_cast<std::uint16_t>(previous), static_cast<std::uint16_t>(before.length + 1),
                       static_cast<unsigned char>(word.front()), before.first});
    }
    out.append(word.substr(0, max_out - out.size()));
    previous = code;
    const int next = static_cast<int>(table.size()) + early;
    if (next >= 2048) {
      width = 12;
    } else if (next >= 1024) {
      width = 11;
    } else if (next >= 512) {
      width = 10;
    }
  }
  return out;
}

// Undoes the PNG (10 and up) or TIFF (2) predictor of a Flate or LZW stream; data
// whose parameters make no sense is left as it is.
std::string undo_predictor(std::string data, const PdfFilterStep& step) {
  if (step.predictor < 2) return data;
  const int colors = step.colors;
  const int bits = step.bits_per_component;
  if (colors < 1 || colors > 32 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) ||
      step.columns < 1 || step.columns > (1 << 20)) {
    return data;
  }
  const std::size_t row = (static_cast<std::size_t>(colors) * static_cast<std::size_t>(bits) *
                               static_cast<std::size_t>(step.columns) + 7) / 8;
  const std::size_t pixel = std::max<std::size_t>(1, (static_cast<std::size_t>(colors * bits) + 7) / 8);
  if (step.predictor == 2) {
    if (bits != 8) return data;
    for (std::size_t start = 0; start < data.size(); start += row) {
      const std::size_t end = std::min(data.size(), start + row);
      for (std::size_t i = start + pixel; i < end; ++i) data[i] = static_cast<char>(data[i] + data[i - pixel]);
    }
    return data;
  }
  if (step.predictor < 10) return data;
  std::string out;
  out.reserve(data.size());
  std::vector<unsigned char> previous(row, 0);
  std::vector<unsigned char> current(row, 0);
  for (std::size_t start = 0; start < data.size(); start += row + 1) {
    const auto type = static_cast<unsigned char>(data[start]);
    const std::size_t n = std::min(row, data.size() - start - 1);
    for (std::size_t i = 0; i < row; ++i) current[i] = i < n ? static_cast<unsigned char>(data[start + 1 + i]) : 0;
    for (std::size_t i = 0; i < row; ++i) {
      const int left = i >= pixel ? current[i - pixel] : 0;
      const int up = previous[i];
      const int up_left = i >= pixel ? previous[i - pixel] : 0;
      int add = 0;
      switch (type) {
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          const int p = left + up - up_left;
          const int pa = std::abs(p - left);
          const int pb = std::abs(p - up);
          const int pc = std::abs(p - up_left);
          add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : up_left);
          break;
        }
        default: break;
      }
      current[i] = static_cast<unsigned char>(current[i] + add);
    }
    out.append(reinterpret_cast<const char*>(current.data()), n);
    std::swap(previous, current);
  }
  return out;
}

enum class FilterKind { flate, lzw, ascii85, ascii_hex, run_length, no_text, unknown };

FilterKind filter_kind(std::string_view name) {
  if (name == "FlateDecode" || name == "Fl") return FilterKind::flate;
  if (name == "LZWDecode" || name == "LZW") return FilterKind::lzw;
  if (name == "ASCII85Decode" || name == "A85") return FilterKind::ascii85;
  if (name == "ASCIIHexDecode" || name == "AHx") return FilterKind::ascii_hex;
  if (name == "RunLengthDecode" || name == "RL") return FilterKind::run_length;
  if (name == "DCTDecode" || name == "DCT" || name == "JPXDecode" || name == "CCITTFaxDecode" || name == "CCF" ||
      name == "JBIG2Decode") {
    return FilterKind::no_text;
  }
  return FilterKind::unknown;
}

}  // namespace
}  // namespace decode_detail

void set_inflate_observer(InflateObserver observer) {
  std::lock_guard lock(decode_detail::observer_mutex);
  decode_detail::inflate_observer = std::move(observer);
}

Inflated inflate_capped(std::string_view data, int window_bits, std::size_t max_out, InflateBudget& budget) {
  max_out = std::min(max_out, budget.remaining);
  if (max_out == 0) return {};
  Inflated result = decode_detail::inflate_once(data, window_bits, max_out);
  decode_detail::spend_decoded(result.bytes.size(), budget);
  return result;
}

std::optional<std::string> decode_pdf_filters(std::string_view body, std::span<const PdfFilterStep> chain,
                                              std::size_t max_out, InflateBudget& budget) {
  if (chain.size() > kMaxPdfFilters) return std::nullopt;
  for (const PdfFilterStep& step : chain) {
    const decode_detail::FilterKind kind = decode_detail::filter_kind(step.name);
    if (kind == decode_detail::FilterKind::no_text || kind == decode_detail::FilterKind::unknown) return std::nullopt;
  }
  std::string current;
  std::string_view input = body;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const PdfFilterStep& step = chain[i];
    // Steps before the last one feed the next filter, so they may grow to the
    // per-stream bound; the last one stops at the caller's cap.
    const std::size_t cap = std::min(i + 1 == chain.size() ? max_out : kMaxPdfDecodedStreamBytes, budget.remaining);
    if (cap == 0) return std::string();
    std::string out;
    switch (decode_detail::filter_kind(step.name)) {
      case decode_detail::FilterKind::flate: {
        Inflated inflated = decode_detail::inflate_once(input, MAX_WBITS, cap);
        // Some writers leave out the zlib header; read such data as raw deflate.
        if (inflated.bytes.empty() && !inflated.ok) inflated = decode_detail::inflate_once(input, -MAX_WBITS, cap);
        out = std::move(inflated.bytes);
        break;
      }
      case decode_detail::FilterKind::lzw: out = decode_detail::decode_lzw(input, cap, step.early_change); break;
      case decode_detail::FilterKind::ascii85: out = decode_detail::decode_ascii85(input, cap); break;
      case decode_detail::FilterKind::ascii_hex: out = decode_detail::decode_ascii_hex(input, cap); break;
      case decode_detail::FilterKind::run_length: out = decode_detail::decode_run_length(input, cap); break;
      case decode_detail::FilterKind::no_text:
      case decode_detail::FilterKind::unknown: return std::nullopt;
    }
    decode_detail::spend_decoded(out.size(), budget);
    const decode_detail::FilterKind kind = decode_detail::filter_kind(step.name);
    if (kind == decode_detail::FilterKind::flate || kind == decode_detail::FilterKind::lzw) out = decode_detail::undo_predictor(std::move(out), step);
    current = std::move(out);
    input = current;
  }
  if (chain.empty()) {
    // An unfiltered body is copied: counted too, so no reader re-reads one
    // stream without bound.
    std::string copy(body.substr(0, std::min({body.size(), max_out, budget.remaining})));
    decode_detail::spend_decoded(copy.size(), budget);
    return copy;
  }
  return current;
}

}  // namespace tarvexo::dlp
