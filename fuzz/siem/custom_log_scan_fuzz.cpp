// The policy's log files hold text that anyone reaching the logged service chooses
// (request lines, user names, JSON members): the scan must hold for any bytes in
// both record modes and keep its caps, and the decoder and field reader with it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.hpp"
#include "siem/custom_log_analysis.hpp"

namespace {

void check_events(const std::vector<tarvexo::detection::SecurityEvent>& events) {
  using namespace tarvexo;
  if (events.size() > siem::kMaxCustomLogEvents) std::abort();
  for (const auto& event : events) {
    if (!is_valid_utf8(event.summary) || count_scalars(event.summary) > detection::kMaxEventSummaryScalars) std::abort();
    if (event.source_ip && count_scalars(*event.source_ip) > siem::kMaxCustomLogAddressScalars) std::abort();
    if (event.username && count_scalars(*event.username) > siem::kMaxCustomLogUserScalars) std::abort();
    if (event.command_line && count_scalars(*event.command_line) > siem::kMaxCustomLogMatchScalars) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_utf8_lossy(bytes);
  const std::vector<std::string> keywords = {"error", "  Denied "};

  check_events(siem::scan_custom_logs("app.log", text, keywords, false, std::nullopt));
  check_events(siem::scan_custom_logs("app.log", text, keywords, true, std::nullopt));
  check_events(siem::scan_custom_logs("app.log", text, keywords, false, std::string(R"(^\d{4}-\d{2}-\d{2})")));

  for (const auto& record : siem::custom_log_records(text, true, std::nullopt)) {
    const siem::StructuredFields fields = siem::structured_fields(record);
    if (!is_valid_utf8(fields.client_address) || !is_valid_utf8(fields.user) || !is_valid_utf8(fields.analysis_text)) {
      std::abort();
    }
  }
  const std::string decoded = siem::percent_decode(bytes);
  if (!is_valid_utf8(decoded) || decoded.size() > 3 * size) std::abort();
  return 0;
}
