#include "portal/json_document.hpp"

namespace tarvexo::portal {

Result<json::Value> parse_json_document(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) {
    return fail("invalid JSON: a byte-order mark is not allowed before the document");
  }
  return json::parse(text);
}

}  // namespace tarvexo::portal
