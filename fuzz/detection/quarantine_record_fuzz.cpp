// The quarantine store's records sit in a directory that may be written by others
// than the agent: any bytes must read as a record or a refusal, and a record read
// must write back to a text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detection/quarantine_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = detection::parse_quarantine_record(bytes);
  if (!record) return 0;
  auto again = detection::parse_quarantine_record(json::write_compact(*record));
  if (!again || json::write_compact(*again) != json::write_compact(*record)) std::abort();
  return 0;
}
