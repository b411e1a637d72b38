// A notice request comes from the portal: reading and cleaning it, and everything
// built from it for the card and the script, must hold for any bytes.
#include <cstdint>
#include <string_view>

#include "remote/user_notice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  auto request = remote::read_notice_request(*payload);
  if (!request) return 0;
  (void)json::write_compact(remote::build_notice_card_payload(*request));
  (void)remote::notice_script_body(*request);
  return 0;
}
