// Tasks arrive in the check-in reply: the record reader, the signature ladder and the
// relay address check must hold for any bytes.
#include <cstdint>
#include <string_view>

#include "trust/builtin_keys.hpp"
#include "trust/task_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)trust::is_valid_relay_url("https://portal.example", bytes);
  auto task = json::parse_as<trust::EnrollTask>(bytes);
  if (!task) return 0;
  // Refusals are expected; only crashes count.
  (void)trust::verify_task_signature(trust::builtin_task_key_table()[0].key, "123456789", *task,
                                      task->exp.value_or(0));
  return 0;
}
