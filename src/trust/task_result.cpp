#include "trust/task_result.hpp"

#include <utility>

#include "foundation/text.hpp"

namespace tarvexo::trust {

std::string task_result_url(std::string_view portal_base_url) {
  std::string url(portal_base_url);
  url += kTaskResultPath;
  return url;
}

std::string cut_task_output(std::string_view output) {
  if (is_valid_utf8(output)) return std::string(truncate_scalars(output, kMaxTaskOutputChars));
  const std::string decoded = decode_utf8_lossy(output);
  return std::string(truncate_scalars(decoded, kMaxTaskOutputChars));
}

SignedPost build_task_result(const ResultPosting& posting, bool ok, std::string_view output,
                             std::uint64_t task_id) {
  TaskResult result;
  result.key = posting.enroll_key;
  result.device_id = posting.device_id;
  result.task_id = task_id;
  result.ok = ok;
  result.output = std::string(output);

  SignedPost post;
  post.body = json::to_json(result);
  post.client = posting.client;
  post.url = posting.task_result_url;
  post.enroll_key = posting.enroll_key;
  post.device_id = posting.device_id;
  post.host_key = posting.host_key;
  return post;
}

boost::asio::awaitable<void> post_task_result(ResultPosting posting, bool ok, std::string output,
                                              std::uint64_t task_id) {
  SignedPost post = build_task_result(posting, ok, cut_task_output(output), task_id);
  // The portal's answer, or the lack of one, changes nothing: the task is in the
  // replay store and is not run again.
  auto answer = co_await build_signed_post(std::move(post));
  (void)answer;
}

}  // namespace tarvexo::trust
