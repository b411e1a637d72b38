// The check-in reply comes from the portal, or from whatever answers in its place:
// the reply reader, its task records and signature ladder, and the signed policy in
// it must hold for any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/signed_policy.hpp"
#include "portal/check_in.hpp"
#include "trust/builtin_keys.hpp"
#include "trust/task_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string body(reinterpret_cast<const char*>(data), size);

  const auto verdict = portal::judge_check_in_answer(200, {}, portal::AnswerBody(body));
  if (!verdict.outcome.accepted() || !verdict.reached_portal) std::abort();

  auto reply = portal::read_enroll_reply(body);
  if (!reply) return 0;
  const auto& key = trust::builtin_task_key_table()[0].key;
  for (const auto& task : reply->tasks) {
    (void)trust::verify_task_signature(key, "123456789", task, task.exp.value_or(0));
  }
  if (reply->agent_policy) {
    std::vector<trust::TaskKeyringEntry> ring;
    for (const auto& entry : trust::builtin_task_key_table()) {
      ring.push_back({std::string(entry.id), entry.key});
    }
    (void)policy::verify_signed_policy(ring, "123456789", *reply->agent_policy, reply->agent_policy->exp);
    (void)policy::policy_signature_text("123456789", *reply->agent_policy);
  }
  return 0;
}
