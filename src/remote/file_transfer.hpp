#pragma once
// Single files moved between the portal and the machine by signed tasks:
// `backstage_file_download` sends a local file to the portal, `backstage_file_upload`
// fetches one from it. Each transfer runs on its own, bounded by the process-wide
// transfer slots, and posts its own task result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "foundation/json.hpp"
#include "portal/task_result.hpp"
#include "portal/task_slots.hpp"

namespace tarvexo::remote {

inline constexpr std::string_view kDownloadPayloadMissing = "İndirme yükü eksik.";
inline constexpr std::string_view kUploadPayloadMissing = "Yükleme yükü eksik.";

// What the task round hands a transfer; the runner owns all of it.
struct FileTransferTask {
  // Client, task-result address, enrolment key, device id and host key.
  portal::ResultPosting posting;
  std::string portal_base_url;
  // The verified payload; none when it was absent or an empty object.
  std::optional<json::Value> payload;
  std::uint64_t task_id = 0;
  // True for `backstage_file_download`: the agent sends the file.
  bool download = false;
  std::shared_ptr<portal::TaskSlots> slots;
};

// Takes a transfer slot (waiting while both are busy), performs the transfer, posts
// exactly one task result and gives the slot back.
boost::asio::awaitable<void> run_file_transfer_task(FileTransferTask task);

}  // namespace tarvexo::remote
