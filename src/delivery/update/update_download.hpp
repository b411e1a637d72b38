#pragma once
// The update server access of the self-updater and the guarded start of the system
// installer. A package is downloaded only for a verified manifest, kept only when its
// SHA-256 matches the manifest's, and handed to the installer only while its path is
// the one recorded at download (or registered for a roll-back) and its content still
// hashes to the recorded digest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <span>
#include <vector>

#include "host/http_client.hpp"
#include "foundation/result.hpp"
#include "platform/system_info.hpp"
#include "trust/manifest.hpp"

namespace tarvexo::delivery::update {

inline constexpr std::chrono::seconds kUpdateRequestTimeout{600};
// 300 MiB: the package is held in memory while it is hashed.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 314572800;
inline constexpr std::string_view kUpdatesDirName = "updates";
inline constexpr std::string_view kWorkDirPrefix = "tarvexo-upd-";
inline constexpr std::string_view kSystemInstaller = "/usr/sbin/installer";

inline constexpr std::string_view kNoPackageForPlatform = "release has no package for this platform";
inline constexpr std::string_view kInsecureUpdateServer = "insecure update server URL";
inline constexpr std::string_view kBadInstallerName = "bad installer name";
inline constexpr std::string_view kInstallerTooLarge = "installer too large";
inline constexpr std::string_view kInstallerHashMismatch = "installer hash does not match";
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
inline constexpr std::string_view kInstallerNotVerified = "installer was not verified";
inline constexpr std::string_view kInstallerChanged = "installer changed after verification";
// The link refusal is kLinkRefused ("reparse point rejected", host/files.hpp).
// A path that someone other than the agent could change between the check and the
// installer's own read is refused with this.
inline constexpr std::string_view kInstallerNotPrivate = "installer path is writable by others";
// A second installer is not started while one still runs, and no package is fetched
// for it: the running one still reads its package from its work directory.
inline constexpr std::string_view kInstallerAlreadyRunning = "an installer is already running";

// The scheme (ws as http, wss as https, none as http), host and written port of the
// server URL: no path, query or fragment. Empty for a URL the URL reader refuses or
// one with user information, which is never accepted.
std::string update_server_origin(std::string_view server_url);
// Whether the origin may be used: HTTPS, or plain HTTP to a loopback address.
bool update_origin_accepted(std::string_view origin);

// A client with the update time-out and the extra trusted CA certificates.
Result<SharedHttpClient> build_update_http_client();

// Downloads the manifest's macOS package into a new private work directory under
// "updates" of the state directory (or the temporary directory) and records it as
// verified. The path of the package. A package over `max_package_bytes` is refused
// as too large. While an installer runs nothing is fetched (kInstallerAlreadyRunning);
// otherwise earlier work directories, which no installer uses then, are removed
// first, so that packages that never took do not fill the disk.
boost::asio::awaitable<Result<std::filesystem::path>> download_update_package(
    std::string server_url, trust::Manifest manifest, std::filesystem::path state_dir,
    std::uint64_t max_package_bytes = kMaxUpdatePackageBytes);

// Records a path and digest as verified: the download's own registration, and the
// roll-back installer a pending record names with its digest.
void register_verified_installer(const std::filesystem::path& path, std::string_view sha256_hex);

// Whether the path and every directory above it are owned by the agent's user (or
// root) and writable by no one else; a root-owned sticky directory is allowed to be
// writable by all, as the system's temporary directory is.
bool path_is_private_to_agent(const std::filesystem::path& path);

// The packages the system installer `installer` is running on, as the "-pkg"
// arguments of the processes name them (the installer itself, or a script run
// under an interpreter).
std::vector<std::filesystem::path> packages_being_installed(std::span<const platform::ProcessInfo> processes,
                                                            const std::filesystem::path& installer);

// Starts the system installer on a verified, unchanged, private package unless an
// installer still runs; does not wait for it. Blocking (it hashes the file and reads
// the process table).
Result<void> install_verified_pkg(const std::filesystem::path& path);

}  // namespace tarvexo::delivery::update
