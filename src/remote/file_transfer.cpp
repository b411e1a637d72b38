#include "remote/file_transfer.hpp"

#include <utility>

namespace tarvexo::remote {

namespace {

// The transfers themselves are not part of this build yet.
constexpr std::string_view kTransferNotBuilt = "Dosya transferi bu ajan sürümünde desteklenmiyor.";

}  // namespace

boost::asio::awaitable<void> run_file_transfer_task(FileTransferTask task) {
  portal::TaskSlot slot = co_await task.slots->acquire();
  std::string_view output = kTransferNotBuilt;
  if (!task.payload) output = task.download ? kDownloadPayloadMissing : kUploadPayloadMissing;
  co_await portal::post_task_result(std::move(task.posting), false, std::string(output), task.task_id);
  slot.release();
}

}  // namespace tarvexo::remote
