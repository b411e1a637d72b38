// Every text frame of the relay reaches the control-frame reader: any bytes must give
// a frame or a failure, nothing else.
#include <cstdint>
#include <string_view>

#include "remote/control_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvexo::remote::parse_control_frame(text);  // frame or failure, both fine
  return 0;
}
