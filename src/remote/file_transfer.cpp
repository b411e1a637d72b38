#include "remote/file_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "host/critical_path_guard.hpp"
#include "foundation/crypto.hpp"
#include "host/files.hpp"
#include "host/http_client.hpp"
#include "foundation/encoding.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "trust/signed_request.hpp"

namespace tarvexo::remote {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOctetStream = "application/octet-stream";

// The file work runs on the blocking pool; its own failure is kept apart from a
// failure of the pool to run it, which the task words differently.
struct ReadOutcome {
  Result<UploadFile> file;
};
struct WriteOutcome {
  Result<void> written;
};

std::string text_key(const json::Value& payload, std::string_view key) {
  return std::string(trim(json::string_member(payload, key)));
}

std::uint64_t number_key(const json::Value& payload, std::string_view key) {
  const json::Value* found = json::find_member(payload, key);
  if (found == nullptr || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, found->get<std::int64_t>()));
}

std::string output_json(const FileTransferRequest& request, std::string sha256, std::uint64_t size) {
  return json::write_compact(FileTransferOutput{request.path, std::move(sha256), size, request.transfer_id});
}

// The agent sends the file (`backstage_file_download`).
boost::asio::awaitable<Result<std::string>> send_file(const FileTransferTask& task) {
  if (!task.payload) co_return fail(std::string(kDownloadPayloadMissing));
  const FileTransferRequest request = read_file_transfer_request(*task.payload);
  const TaskPathCheck checked = check_task_path(request.path, CriticalPaths::allowed);
  if (checked.verdict != TaskPathVerdict::allowed) co_return fail("Geçersiz dosya yolu.");
  if (request.token.size() < kMinTransferTokenBytes ||
      !url_under_portal_base(task.portal_base_url, request.upload_url)) {
    co_return fail("Geçersiz transfer adresi veya belirteci.");
  }
  auto job = [path = checked.path] { return ReadOutcome{read_file_for_upload(path)}; };
  auto read = co_await run_blocking(std::move(job));
  if (!read) co_return fail("Dosya okuma hatası: " + read.error().message);
  if (!read->file) co_return fail(std::move(read->file.error()));
  UploadFile file = std::move(*read->file);

  HttpRequest http;
  http.method = "POST";
  http.url = request.upload_url;
  http.headers.push_back({std::string(trust::kContentTypeHeader), std::string(kOctetStream)});
  const trust::ResultPosting& who = task.posting;
  trust::add_transfer_auth_headers(http.headers, who.host_key.get(), who.enroll_key, who.device_id,
                                    request.token, file.sha256);
  const std::uint64_t size = file.bytes.size();
  http.body = std::move(file.bytes);
  auto response = co_await async_send(who.client, std::move(http));
  if (!response) co_return fail("Dosya transfer bağlantı hatası: " + response.error().message);
  if (!is_success_status(response->status)) {
    co_return fail("Dosya portala yüklenemedi: HTTP " + std::to_string(response->status));
  }
  co_return output_json(request, std::move(file.sha256), size);
}

// What the body sink saw, read once the exchange is over.
struct ReceivedBody {
  std::string bytes;
  bool answered = false;
};

// The agent receives the file (`backstage_file_upload`).
boost::asio::awaitable<Result<std::string>> receive_file(const FileTransferTask& task) {
  if (!task.payload) co_return fail(std::string(kUploadPayloadMissing));
  const FileTransferRequest request = read_file_transfer_request(*task.payload);
  const TaskPathCheck checked = check_task_path(request.path, CriticalPaths::refused);
  if (checked.verdict != TaskPathVerdict::allowed) co_return fail("Hedef dosya yolu geçersiz veya korunan konumda.");
  const std::string expected = ascii_lowercase(request.expected_sha256);
  if (!is_sha256_digits(expected, HexLetters::lower_case)) {
    co_return fail("Beklenen SHA-256 doğrulama özeti eksik veya geçersiz.");
  }
  if (request.token.size() < kMinTransferTokenBytes ||
      !url_under_portal_base(task.portal_base_url, request.download_url)) {
    co_return fail("Geçersiz indirme adresi veya belirteci.");
  }

  HttpRequest http;
  http.url = request.download_url;
  const trust::ResultPosting& who = task.posting;
  trust::add_transfer_auth_headers(http.headers, who.host_key.get(), who.enroll_key, who.device_id,
                                    request.token, std::nullopt);
  // The client refuses a stated length over the cap before the body and stops a
  // body without one as soon as it passes the cap.
  http.max_response_bytes = kMaxTransferBytes;
  auto body = std::make_shared<ReceivedBody>();
  HttpBodySink sink = [body](std::span<const std::uint8_t> bytes) -> Result<void> {
    body->answered = true;
    body->bytes.append(as_text(bytes));
    return {};
  };
  auto response = co_await async_send(who.client, std::move(http), std::move(sink));
  if (!response) {
    if (response.error().kind == ErrorKind::body_over_cap) co_return fail(std::string(kFileTooLarge));
    const std::string& message = response.error().message;
    if (body->answered) co_return fail("Dosya içeriği okunamadı: " + message);
    co_return fail("Dosya indirme bağlantı hatası: " + message);
  }
  if (!is_success_status(response->status)) {
    co_return fail("Dosya portaldan alınamadı: HTTP " + std::to_string(response->status));
  }
  if (body->bytes.size() > kMaxTransferBytes) co_return fail(std::string(kFileTooLarge));
  std::string digest = sha256_hex(body->bytes);
  if (digest != expected) co_return fail("İndirilen dosya SHA-256 bütünlük doğrulamasından geçemedi.");

  const std::uint64_t size = body->bytes.size();
  auto job = [path = checked.path, body] { return WriteOutcome{write_downloaded_file(path, body->bytes)}; };
  auto written = co_await run_blocking(std::move(job));
  if (!written) co_return fail("Dosya yazma hatası: " + written.error().message);
  if (!written->written) co_return fail(std::move(written->written.error()));
  co_return output_json(request, std::move(digest), size);
}

}  // namespace

FileTransferRequest read_file_transfer_request(const json::Value& payload) {
  return FileTransferRequest{text_key(payload, "path"),          text_key(payload, "upload_url"),
                             text_key(payload, "download_url"),  text_key(payload, "token"),
                             number_key(payload, "transfer_id"), text_key(payload, "expected_sha256")};
}

Result<UploadFile> read_file_for_upload(std::string_view path) {
  const std::string name(path);
  if (path_has_symlink_component(fs::path(name))) return fail("Sembolik bağlantı hedefine izin verilmez.");
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) return fail("Dosya okunamadı (" + name + "): " + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("Yalnızca normal dosyalar indirilebilir.");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxTransferBytes) return fail(std::string(kFileTooLarge));

  // Checked again on what was opened: the entry may have been swapped meanwhile.
  auto file = open_regular_file(name, FinalLink::refuse);
  if (!file && file.error().kind == ErrorKind::not_regular_file) return fail("Yalnızca normal dosyalar indirilebilir.");
  if (!file) return fail("Dosya okunamadı: " + file.error().message);
  auto bytes = read_open_file_capped(file->fd.get(), kMaxTransferBytes);
  if (!bytes) {
    // A file that grew past the cap while it was read.
    if (::fstat(file->fd.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kMaxTransferBytes) {
      return fail(std::string(kFileTooLarge));
    }
    return fail("Dosya okunamadı: " + bytes.error().message);
  }
  std::string digest = sha256_hex(*bytes);
  return UploadFile{std::move(*bytes), std::move(digest)};
}

Result<void> write_downloaded_file(std::string_view target, std::string_view bytes) {
  constexpr std::string_view kLinked = "Sembolik bağlantı hedeflerine yazma engellendi.";
  const fs::path path{std::string(target)};
  if (path.parent_path().empty() || !path.has_filename()) return fail("Hedef üst dizin bulunamadı.");
  // Links are looked for before anything is created along the path.
  if (path_has_symlink_component(path)) return fail(std::string(kLinked));
  const std::string prefix = ".tarvexo-tmp-" + std::to_string(::getpid()) + "-";
  AtomicWriteOptions options{.temp_prefix = prefix, .mode = 0666, .apply_umask = true};
  auto written = write_file_atomic_staged(path, bytes, options);
  if (written) return {};
  const std::string& message = written.error().message;
  switch (written.error().stage) {
    case AtomicWriteStage::directories:
      return fail("Hedef dizin oluşturulamadı: " + message);
    case AtomicWriteStage::link:
      return fail(std::string(kLinked));
    case AtomicWriteStage::temporary_file:
      return fail("Geçici dosya yazılamadı: " + message);
    case AtomicWriteStage::rename:
      return fail("Hedef dosya taşınamadı: " + message);
  }
  return fail("Geçici dosya yazılamadı: " + message);
}

bool url_under_portal_base(std::string_view base, std::string_view url) {
  std::string_view root = trim(base);
  while (root.ends_with('/')) root.remove_suffix(1);
  if (root.empty() || (!root.starts_with("https://") && !root.starts_with("http://"))) return false;
  const std::string_view candidate = trim(url);
  for (std::size_t at = 0; at < candidate.size();) {
    std::size_t length = 0;
    const char32_t c = decode_scalar(candidate.substr(at), length);
    if (is_white_space_scalar(c) || is_control_scalar(c)) return false;
    at += length;
  }
  if (!candidate.starts_with(root)) return false;
  const std::string_view rest = candidate.substr(root.size());
  return rest.empty() || rest.starts_with('/') || rest.starts_with('?');
}

boost::asio::awaitable<void> run_file_transfer_task(FileTransferTask task) {
  std::optional<Permit> slot = co_await task.slots->acquire();
  if (!slot) co_return;  // the session is stopping
  Result<std::string> outcome = task.download ? co_await send_file(task) : co_await receive_file(task);
  const bool ok = outcome.has_value();
  std::string output = ok ? std::move(*outcome) : std::move(outcome.error().message);
  co_await trust::post_task_result(std::move(task.posting), ok, std::move(output), task.task_id);
  slot->release();
}

}  // namespace tarvexo::remote
