#pragma once
// The one result every task of a readable check-in reply gets, and how it is posted:
// once, as a signed JSON POST to "{portal}/api/v1/enroll/task-result", with whatever
// comes back (any status, a transport error) dropped without a retry or a log line.
// The task round posts refusals and the results of the tasks it waits for; the
// runners it leaves running post their own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "host/host_key.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "trust/signed_request.hpp"

namespace tarvexo::trust {

inline constexpr std::string_view kTaskResultPath = "/api/v1/enroll/task-result";
// Outputs are cut to this many Unicode scalar values before they are posted.
inline constexpr std::size_t kMaxTaskOutputChars = 4000;

// The result of one task. It travels as a generic JSON object, so its keys go out
// sorted: device_id, key, ok, output, task_id (after the signature items, when the
// request is signed).
struct TaskResult {
  std::string key;
  std::string device_id;
  std::uint64_t task_id = 0;
  bool ok = false;
  std::string output;

  static constexpr auto json_fields() {
    return std::tuple{json::required("key", &TaskResult::key),
                      json::required("device_id", &TaskResult::device_id),
                      json::required("task_id", &TaskResult::task_id),
                      json::required("ok", &TaskResult::ok),
                      json::required("output", &TaskResult::output)};
  }
  bool operator==(const TaskResult&) const = default;
};

// Where and as whom results are posted. The round forms it once per call and hands
// each runner its own copy.
struct ResultPosting {
  SharedHttpClient client;
  // The portal base URL followed by kTaskResultPath.
  std::string task_result_url;
  std::string enroll_key;
  std::string device_id;
  // Absent: results go out unsigned.
  std::shared_ptr<const HostKey> host_key;
};

// "{portal_base_url}/api/v1/enroll/task-result", nothing added or removed.
std::string task_result_url(std::string_view portal_base_url);

// The first kMaxTaskOutputChars scalar values of the output; bytes that are not
// UTF-8 are replaced first, since the output travels as a JSON string.
std::string cut_task_output(std::string_view output);

// The signed post of one result, body and posting details copied.
SignedPost build_task_result(const ResultPosting& posting, bool ok, std::string_view output,
                             std::uint64_t task_id);

// Cuts the output, posts the result once and waits for the post; the answer is
// dropped whatever it is.
boost::asio::awaitable<void> post_task_result(ResultPosting posting, bool ok, std::string output,
                                              std::uint64_t task_id);

}  // namespace tarvexo::trust
