// The signed policy envelope arrives in the check-in reply and is read back from the
// state directory: the envelope reader, its stored form, the signature checks and the
// policy document reader must hold for any bytes, and the stored form must read back
// as the envelope it was written from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/agent_policy.hpp"
#include "policy/signed_policy.hpp"
#include "trust/builtin_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input is an envelope, and its policy document is tried on its own as well.
  if (auto document = policy::parse_agent_policy_json(bytes)) {
    policy::cap_policy_lists(*document);
    (void)policy::agent_policy_file_text(*document);
  }

  auto envelope = policy::parse_signed_policy(bytes);
  if (!envelope) return 0;
  auto stored = policy::parse_signed_policy(policy::signed_policy_file_text(*envelope));
  if (!stored || !(*stored == *envelope)) std::abort();

  std::vector<trust::TaskKeyringEntry> ring;
  for (const auto& entry : trust::builtin_task_key_table()) ring.push_back({std::string(entry.id), entry.key});
  (void)policy::verify_signed_policy(ring, "123456789", *envelope, envelope->exp);
  (void)policy::verify_signed_policy({}, "123456789", *envelope, envelope->exp);
  if (auto document = policy::parse_agent_policy_json(envelope->policy_json)) {
    policy::cap_policy_lists(*document);
    (void)policy::agent_policy_file_text(*document);
  }
  return 0;
}
