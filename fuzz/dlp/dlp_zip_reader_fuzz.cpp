// The office-document reader on arbitrary archives: no crash, no read past the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dlp/dlp_document_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Refusals are expected; only crashes and bad reads count.
  (void)tarvexo::dlp::extract_ooxml_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
