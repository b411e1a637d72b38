// Whatever the card application prints is read for its answer.
#include <cstdint>
#include <string_view>

#include "remote/user_notice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvexo::remote::parse_notice_card_output(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
