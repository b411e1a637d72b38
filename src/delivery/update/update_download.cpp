#include "delivery/update/update_download.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/crypto.hpp"
#include "host/child_reaper.hpp"
#include "host/files.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "host/tls_trust.hpp"
#include "host/url.hpp"
#include "platform/process_spawn.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::delivery::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::size_t kWorkDirRandomBytes = 16;

struct VerifiedInstaller {
  fs::path path;
  std::string sha256_hex;
};

// Entries are only ever added; the first entry of a path is the one that counts.
struct VerifiedInstallers {
  std::mutex mutex;
  std::vector<VerifiedInstaller> entries;
};

VerifiedInstallers& verified_installers() {
  static VerifiedInstallers installers;
  return installers;
}

std::optional<std::string> verified_digest_of(const fs::path& path) {
  VerifiedInstallers& installers = verified_installers();
  std::lock_guard lock(installers.mutex);
  auto entry = std::ranges::find(installers.entries, path, &VerifiedInstaller::path);
  if (entry == installers.entries.end()) return std::nullopt;
  return entry->sha256_hex;
}

bool same_digest(std::string_view computed, std::string_view expected) {
  return computed.size() == expected.size() && equals_ignore_ascii_case(computed, expected);
}

bool is_installer_name_character(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

bool valid_installer_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, is_installer_name_character);
}

fs::path system_temp_dir() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// A package that never took leaves its work directory behind; without this every
// later attempt would add another up to 300 MiB. Called only while no installer runs,
// so no package still being read goes. Only our own real directories are removed: an
// entry that is a link, or that another user put into a shared temporary directory,
// stays.
void remove_earlier_work_dirs(const fs::path& base) {
  if (path_has_symlink_component(base)) return;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kWorkDirPrefix)) continue;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    std::error_code removed;
    fs::remove_all(entry, removed);
  }
}

fs::path installer_program() { return platform::system_path(kSystemInstaller); }

bool installer_running() {
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processes(info);
  return !packages_being_installed(info.processes, installer_program()).empty();
}

// The base directory, or none while an installer runs: its package must stay.
std::optional<fs::path> prepare_download_base(const fs::path& state_dir) {
  const fs::path updates = state_dir / kUpdatesDirName;
  std::error_code ec;
  fs::create_directories(updates, ec);
  const fs::path base = fs::is_directory(updates, ec) ? updates : system_temp_dir();
  if (installer_running()) return std::nullopt;
  remove_earlier_work_dirs(base);
  return base;
}

std::string new_work_dir_name() {
  std::array<std::uint8_t, kWorkDirRandomBytes> random{};
  random_bytes(random);
  return std::string(kWorkDirPrefix) + hex_encode(random);
}

Result<void> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return fail("cannot create " + dir.string() + ": " + errno_text(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail("cannot protect " + dir.string() + ": " + errno_text(errno));
  }
  return {};
}

Result<void> write_new_private_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open()) return fail("cannot create " + path.string() + ": " + errno_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) {
    return fail("cannot write " + path.string() + ": " + written.error().message);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return fail("cannot write " + path.string() + ": " + errno_text(errno));
  }
  return {};
}

Result<fs::path> store_package(const fs::path& base, const std::string& name, const std::string& body,
                               const std::string& digest) {
  if (path_has_symlink_component(base)) return fail(ErrorKind::link_refused, std::string(kLinkRefused));
  const fs::path work_dir = base / new_work_dir_name();
  if (auto made = make_private_dir(work_dir); !made) return fail(made.error());
  if (path_has_symlink_component(work_dir)) return fail(ErrorKind::link_refused, std::string(kLinkRefused));
  const fs::path package = work_dir / name;
  if (auto written = write_new_private_file(package, body); !written) return fail(written.error());
  register_verified_installer(package, digest);
  return package;
}

// The store's own outcome, kept apart from a failure of the blocking pool.
struct StoredPackage {
  Result<fs::path> path;
};

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool trusted_owner(const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

bool shared_sticky_root_dir(const struct stat& info) {
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
}

// The installer runs on its own; the agent's reaper collects its exit so it leaves
// no zombie.
void reap_in_background(pid_t pid) { (void)child_reaper().adopt(pid); }

}  // namespace

std::string update_server_origin(std::string_view server_url) {
  static constexpr UrlRules kRules{.schemes = {}, .other_schemes = true, .scheme_when_missing = "http"};
  const auto parts = read_url(server_url, kRules);
  // Credentials in the server URL are refused, not dropped.
  if (!parts || parts->has_user_info) return {};
  std::string_view scheme = parts->scheme;
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  std::string origin = std::string(scheme).append(kSchemeSeparator).append(parts->host);
  if (parts->port_written) origin += ":" + std::to_string(*parts->port);
  return origin;
}

bool update_origin_accepted(std::string_view origin) { return normalize_portal_url(origin).has_value(); }

Result<SharedHttpClient> build_update_http_client() {
  HttpClientConfig config;
  config.timeout = kUpdateRequestTimeout;
  config.extra_root_certificates = extra_ca_certificates(read_machine_setting);
  // The origin check lets plain HTTP through only towards loopback.
  config.plain_http = PlainHttp::loopback_only;
  return make_http_client(std::move(config));
}

boost::asio::awaitable<Result<fs::path>> download_update_package(std::string server_url,
                                                                 trust::Manifest manifest,
                                                                 fs::path state_dir,
                                                                 std::uint64_t max_package_bytes) {
  if (manifest.macos_pkg.empty()) co_return fail(std::string(kNoPackageForPlatform));
  auto prepare = [state_dir] { return prepare_download_base(state_dir); };
  auto prepared = co_await run_blocking(std::move(prepare));
  if (!prepared) co_return fail(std::string(kBackgroundTaskFailed));
  if (!*prepared) co_return fail(std::string(kInstallerAlreadyRunning));
  fs::path base = std::move(**prepared);

  const std::string origin = update_server_origin(server_url);
  if (!update_origin_accepted(origin)) co_return fail(std::string(kInsecureUpdateServer));
  const std::string name = manifest.macos_pkg;
  if (!valid_installer_name(name)) co_return fail(std::string(kBadInstallerName));

  auto client = build_update_http_client();
  if (!client) co_return fail(client.error());
  HttpRequest request;
  request.url = origin + "/download/" + name;
  request.max_response_bytes = max_package_bytes;
  auto response = co_await async_send(*client, std::move(request));
  if (!response) {
    if (response.error().kind == ErrorKind::body_over_cap) co_return fail(std::string(kInstallerTooLarge));
    co_return fail(response.error());
  }
  if (response->status >= 400 && response->status <= 599) {
    co_return fail("installer download answered HTTP " + std::to_string(response->status));
  }

  auto hash = [body = std::move(response->body)]() mutable {
    std::string digest = sha256_hex(body);
    return std::pair{std::move(body), std::move(digest)};
  };
  auto hashed = co_await run_blocking(std::move(hash));
  if (!hashed) co_return fail(std::string(kBackgroundTaskFailed));
  const bool matches = same_digest(hashed->second, manifest.macos_pkg_sha256);
  if (!matches) co_return fail(std::string(kInstallerHashMismatch));

  auto store = [base = std::move(base), name, hashed = std::move(*hashed)] {
    return StoredPackage{store_package(base, name, hashed.first, hashed.second)};
  };
  auto stored = co_await run_blocking(std::move(store));
  if (!stored) co_return fail(std::string(kBackgroundTaskFailed));
  co_return std::move(stored->path);
}

void register_verified_installer(const fs::path& path, std::string_view sha256_hex) {
  VerifiedInstallers& installers = verified_installers();
  std::lock_guard lock(installers.mutex);
  installers.entries.push_back(VerifiedInstaller{path, std::string(sha256_hex)});
}

bool path_is_private_to_agent(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(platform::resolve_os_root_links(path), ec);
  if (ec) return false;
  bool leaf = true;
  for (fs::path current = absolute;; current = current.parent_path()) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !trusted_owner(info)) return false;
    if (writable_by_others(info) && (leaf || !shared_sticky_root_dir(info))) return false;
    leaf = false;
    if (current == current.root_path()) return true;
  }
}

std::vector<fs::path> packages_being_installed(std::span<const platform::ProcessInfo> processes,
                                               const fs::path& installer) {
  constexpr std::string_view kPackageOption = "-pkg";
  std::vector<fs::path> packages;
  for (const platform::ProcessInfo& process : processes) {
    const auto& argv = process.argv;
    if (std::ranges::find(argv, installer.string()) == argv.end()) continue;
    auto option = std::ranges::find(argv, kPackageOption);
    if (option != argv.end() && std::next(option) != argv.end()) packages.emplace_back(*std::next(option));
  }
  return packages;
}

Result<void> install_verified_pkg(const fs::path& path) {
  if (path_has_symlink_component(path)) return fail(ErrorKind::link_refused, std::string(kLinkRefused));
  std::optional<std::string> expected = verified_digest_of(path);
  if (!expected) return fail(std::string(kInstallerNotVerified));
  // The installer opens the package again after the hash below; a path others may
  // write to could be swapped in between.
  if (!path_is_private_to_agent(path)) return fail(std::string(kInstallerNotPrivate));
  auto content = read_regular_file_capped(path, kMaxUpdatePackageBytes);
  if (!content) return fail(content.error());
  if (!same_digest(sha256_hex(*content), *expected)) return fail(std::string(kInstallerChanged));
  if (installer_running()) return fail(std::string(kInstallerAlreadyRunning));

  platform::SpawnRequest request;
  request.program = installer_program().string();
  request.args = {"-pkg", path.string(), "-target", "/"};
  request.stdin_fd = STDIN_FILENO;
  request.stdout_fd = STDOUT_FILENO;
  request.stderr_fd = STDERR_FILENO;
  auto child = platform::spawn_process(request);
  if (!child) return fail(child.error());
  reap_in_background(*child);
  return {};
}

}  // namespace tarvexo::delivery::update
