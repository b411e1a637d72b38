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
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/permit_pool.hpp"
#include "trust/task_result.hpp"

namespace tarvexo::remote {

inline constexpr std::string_view kDownloadPayloadMissing = "İndirme yükü eksik.";
inline constexpr std::string_view kUploadPayloadMissing = "Yükleme yükü eksik.";
inline constexpr std::string_view kFileTooLarge = "Dosya boyutu 50 MB sınırını aşıyor.";

// Both directions, inclusive.
inline constexpr std::uint64_t kMaxTransferBytes = 52428800;
inline constexpr std::size_t kMinTransferTokenBytes = 16;

// The payload of either kind; a missing key or another JSON type reads as empty (0
// for the number), texts trimmed.
struct FileTransferRequest {
  std::string path;
  std::string upload_url;
  std::string download_url;
  std::string token;
  std::uint64_t transfer_id = 0;
  std::string expected_sha256;
};
FileTransferRequest read_file_transfer_request(const json::Value& payload);

// The output of a transfer that worked, written in declaration order.
struct FileTransferOutput {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t transfer_id = 0;

  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &FileTransferOutput::path),
                      json::required("sha256", &FileTransferOutput::sha256),
                      json::required("size", &FileTransferOutput::size),
                      json::required("transfer_id", &FileTransferOutput::transfer_id)};
  }
};

struct UploadFile {
  std::string bytes;
  // Lower-case hexadecimal SHA-256 of the bytes.
  std::string sha256;
};

// Blocking. The regular file at the path, at most kMaxTransferBytes, not through a
// link; a Turkish text otherwise.
Result<UploadFile> read_file_for_upload(std::string_view path);

// Blocking. Writes the bytes over the target through an exclusive temporary file in
// its directory, creating missing directories without following links; a Turkish
// text when a link is on the way or a step fails.
Result<void> write_downloaded_file(std::string_view target, std::string_view bytes);

// Whether the URL lies under the portal base: the base (trailing "/" removed, http
// or https) followed by nothing, "/" or "?", with no blank or control character.
bool url_under_portal_base(std::string_view base, std::string_view url);

// What the task round hands a transfer; the runner owns all of it.
struct FileTransferTask {
  // Client, task-result address, enrolment key, device id and host key.
  trust::ResultPosting posting;
  std::string portal_base_url;
  // The verified payload; none when it was absent or an empty object.
  std::optional<json::Value> payload;
  std::uint64_t task_id = 0;
  // True for `backstage_file_download`: the agent sends the file.
  bool download = false;
  std::shared_ptr<PermitPool> slots;
};

// Takes a transfer slot (waiting while both are busy), performs the transfer, posts
// exactly one task result and gives the slot back.
boost::asio::awaitable<void> run_file_transfer_task(FileTransferTask task);

}  // namespace tarvexo::remote
