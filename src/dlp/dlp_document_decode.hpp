#pragma once
// The decoders the document readers share: zlib inflate under the per-document
// budget, and the PDF stream filters (ASCII85, ASCIIHex, RunLength, LZW, Flate and
// the PNG and TIFF predictors), chained as a PDF stream names them. Every decoded
// byte of a document, whatever the filter, is counted against one InflateBudget.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvexo::dlp {

// All inflating of one document together: small high-ratio entries or streams
// whose text is thrown away would otherwise cost gigabytes of work. The PDF reader
// counts the output of every filter (ASCII85, ASCIIHex, RunLength, LZW, Flate) here.
inline constexpr std::size_t kMaxInflatedBytesPerDocument = 64 * 1024 * 1024;
// A PDF stream body taken for decoding (between "stream" and "endstream").
inline constexpr std::size_t kMaxPdfStreamBytes = 4194304;
// Decoded size of one PDF stream (content, object stream, font map).
inline constexpr std::size_t kMaxPdfDecodedStreamBytes = 8 * 1024 * 1024;
// Filters in one /Filter chain.
inline constexpr std::size_t kMaxPdfFilters = 8;

// Seam for tests: sees the output bytes of every inflate (and every other
// decoding filter) a reader runs.
using InflateObserver = std::function<void(std::size_t produced)>;
void set_inflate_observer(InflateObserver observer);

// What one document may still decode, over all its entries or streams.
struct InflateBudget {
  std::size_t remaining = kMaxInflatedBytesPerDocument;
};

struct Inflated {
  std::string bytes;
  bool ok = false;  // the stream ended, or the output reached its cap
};

// Inflates at most `max_out` bytes (and no more than the budget holds); reaching
// the cap counts as success, since the text past it would be cut anyway. On a
// broken stream the bytes produced before the fault are kept, `ok` false.
Inflated inflate_capped(std::string_view data, int window_bits, std::size_t max_out, InflateBudget& budget);

// One step of a PDF /Filter chain with the values of its /DecodeParms.
struct PdfFilterStep {
  std::string name;  // full or abbreviated filter name, without the slash
  int predictor = 1;
  int colors = 1;
  int bits_per_component = 8;
  int columns = 1;
  int early_change = 1;
};

// The stream body decoded through the chain, at most `max_out` bytes. None when the
// chain holds a filter that yields no text (images: DCT, JPX, CCITT, JBIG2), an
// unknown one, or more than kMaxPdfFilters steps. Corrupt data gives what the
// filters produced before the fault.
std::optional<std::string> decode_pdf_filters(std::string_view body, std::span<const PdfFilterStep> chain,
                                              std::size_t max_out, InflateBudget& budget);

}  // namespace tarvexo::dlp
