// The PDF reader on arbitrary bytes: literal strings and compressed streams.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dlp/dlp_document_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvexo::dlp::extract_pdf_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
