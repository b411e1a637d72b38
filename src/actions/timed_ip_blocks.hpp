#pragma once
// IP blocks through the packet-filter table "tarvexo_blocked" inside its own anchor.
// Blocks with a time to live are recorded in "active-blocks.json" of the
// configuration directory and lifted by an expiry pass at the start of every
// detection cycle.
//
// One process-wide lock covers every change of the table together with the change
// of its record, so the records never disagree with what this process did to the
// table, whichever actions and expiry passes run at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "foundation/result.hpp"

namespace tarvexo::actions {

inline constexpr std::string_view kBlockAnchor = "tarvexo_blocked";
inline constexpr std::string_view kBlockAnchorFile = "/etc/pf.anchors/tarvexo_blocked";
inline constexpr std::string_view kBlockTable = "tarvexo_blocked";
// The table is declared without addresses, so reloading the anchor keeps them.
inline constexpr std::string_view kBlockAnchorText =
    "table <tarvexo_blocked> persist\n"
    "block drop in quick from <tarvexo_blocked> to any\n"
    "block drop out quick from any to <tarvexo_blocked>\n";

inline constexpr std::string_view kActiveBlocksFileName = "active-blocks.json";
inline constexpr std::size_t kMaxActiveBlocks = 256;
inline constexpr std::uint64_t kMinBlockTtlSecs = 60;
inline constexpr std::uint64_t kMaxBlockTtlSecs = 604800;
// 256 entries take some 16 KiB; anything far larger is not this agent's list.
inline constexpr std::uint64_t kMaxActiveBlocksBytes = 1024 * 1024;

inline constexpr std::string_view kInvalidBlockAddressText = "Geçersiz veya engellenemez IP adresi (loopback/geçersiz).";
inline constexpr std::string_view kBlockFailedText = "macOS pfctl IP engelleme uygulanamadı (root yetkisi gerekir).";

// Address text to expiry time in Unix seconds.
using ActiveBlocks = std::map<std::string, std::uint64_t>;

// The `block_ip` and `unblock_ip` actions.
ActionResult block_ip(const Payload& payload);
ActionResult unblock_ip(const Payload& payload);

// An IPv4 or IPv6 address, neither unspecified, loopback nor multicast.
bool is_blockable_address(std::string_view text);

// "ttl_secs", or when it is absent "ttl_seconds": an integer of at least 60.
std::optional<std::uint64_t> block_ttl_from_payload(const Payload& payload);

// "active-blocks.json" in the agent configuration directory.
std::filesystem::path active_blocks_path();

// The list as stored; none when the text is not one JSON object of addresses to
// unsigned expiry times.
std::optional<ActiveBlocks> parse_active_blocks(std::string_view text);

// Records the address's expiry at now + ttl (ttl capped at kMaxBlockTtlSecs). At
// kMaxActiveBlocks entries the entry that expires first (the first address among
// equals) makes room, and its block is lifted from the table first. Failures are
// silent.
void add_active_block(const std::filesystem::path& list, std::string_view address, std::uint64_t ttl_secs,
                      std::uint64_t now);

// Removes the address's record; nothing is written when there is none.
void remove_active_block(const std::filesystem::path& list, std::string_view address);

// Lifts every recorded block whose time has come (expiry at or before now). A block
// whose lifting fails keeps its record and is tried again by the next pass.
void expire_timed_ip_blocks();
void expire_timed_ip_blocks_at(const std::filesystem::path& list, std::uint64_t now);

// `write_file_atomic` through a temporary "tmp.{pid}.{random}" beside the target, with
// the mode 0666 less the umask; the directory is created with its parents.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarvexo::actions
