#include "actions/timed_ip_blocks.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "actions/network_isolation.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kTableAdd = "add";
constexpr std::string_view kTableDelete = "delete";

// Held around every table change together with the read-modify-write of its record.
std::mutex& block_table_mutex() {
  static std::mutex mutex;
  return mutex;
}

ActiveBlocks read_active_blocks(const std::filesystem::path& list) {
  auto text = read_file_capped(list, kMaxActiveBlocksBytes);
  if (!text) return {};
  return parse_active_blocks(*text).value_or(ActiveBlocks{});
}

void write_active_blocks(const std::filesystem::path& list, const ActiveBlocks& blocks) {
  json::Value document = json::Value::object();
  for (const auto& [address, expiry] : blocks) document[address] = expiry;
  // Not reported: the table does the blocking; a record that is not written only
  // leaves its timed block for an unblock to lift.
  (void)write_file_atomically(list, json::dump_compact(document));
}

bool run_table_command(std::string_view operation, std::string_view address) {
  return run_pfctl({"-a", std::string(kBlockAnchor), "-t", std::string(kBlockTable), "-T", std::string(operation),
                    std::string(address)});
}

// The table change of one action; the caller holds the lock. Adding needs the anchor
// referenced from pf.conf (an address in an unreferenced anchor blocks nothing);
// deleting goes ahead regardless, so a block can always be lifted.
bool change_table(std::string_view address, std::string_view operation) {
  const auto anchor_file = platform::system_path(kBlockAnchorFile);
  std::error_code error;
  // Not reported: the action answers with the outcome of the table command below.
  if (!std::filesystem::exists(anchor_file, error) && !error) (void)replace_pf_file(anchor_file, kBlockAnchorText);
  const bool referenced = ensure_pf_anchor_loaded(kBlockAnchor, kBlockAnchorFile).has_value();
  if (!referenced && operation == kTableAdd) return false;
  (void)run_pfctl({"-a", std::string(kBlockAnchor), "-f", std::string(kBlockAnchorFile)});
  const bool changed = run_table_command(operation, address);
  (void)run_pfctl({"-e"});
  return changed;
}

// The entry that expires first; the first address among equal times.
ActiveBlocks::const_iterator earliest_expiry(const ActiveBlocks& blocks) {
  return std::min_element(blocks.begin(), blocks.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; });
}

void add_locked(const std::filesystem::path& list, std::string_view address_text, std::uint64_t ttl_secs,
                std::uint64_t now) {
  const std::string address(trim(address_text));
  if (!is_blockable_address(address) || ttl_secs < kMinBlockTtlSecs) return;
  const std::uint64_t ttl = std::min(ttl_secs, kMaxBlockTtlSecs);
  ActiveBlocks blocks = read_active_blocks(list);
  if (!blocks.contains(address)) {
    while (blocks.size() >= kMaxActiveBlocks) {
      // The evicted block would otherwise stay for good with nothing left to lift it.
      auto evicted = earliest_expiry(blocks);
      (void)run_table_command(kTableDelete, evicted->first);
      blocks.erase(evicted);
    }
  }
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  blocks[address] = now > limit - ttl ? limit : now + ttl;
  write_active_blocks(list, blocks);
}

void remove_locked(const std::filesystem::path& list, std::string_view address_text) {
  std::error_code error;
  if (!std::filesystem::exists(list, error)) return;
  auto text = read_file_capped(list, kMaxActiveBlocksBytes);
  if (!text) return;
  auto blocks = parse_active_blocks(*text);
  if (!blocks || blocks->erase(std::string(trim(address_text))) == 0) return;
  write_active_blocks(list, *blocks);
}

ActionResult change_block(const Payload& payload, std::string_view operation) {
  const std::string address = payload_text(payload, "ip").value_or("");
  if (!is_blockable_address(address)) return refused(kInvalidBlockAddressText);
  const auto list = active_blocks_path();
  std::lock_guard lock(block_table_mutex());
  if (!change_table(address, operation)) return refused(kBlockFailedText);
  if (operation == kTableAdd) {
    // Without a usable time to live the block is permanent: an older record would
    // otherwise lift it at the old time.
    if (auto ttl = block_ttl_from_payload(payload)) {
      add_locked(list, address, *ttl, static_cast<std::uint64_t>(unix_time_now_secs()));
    } else {
      remove_locked(list, address);
    }
  } else {
    remove_locked(list, address);
  }
  return ActionResult{true, "macOS pfctl güncellendi: " + address + " (" + std::string(operation) + ")"};
}

}  // namespace

ActionResult block_ip(const Payload& payload) { return change_block(payload, kTableAdd); }
ActionResult unblock_ip(const Payload& payload) { return change_block(payload, kTableDelete); }

bool is_blockable_address(std::string_view text) {
  auto address = parse_ip_address(text);
  return address && is_usable_address(*address);
}

std::optional<std::uint64_t> block_ttl_from_payload(const Payload& payload) {
  const json::Value* value = payload_value(payload, "ttl_secs");
  if (value == nullptr) value = payload_value(payload, "ttl_seconds");
  if (value == nullptr) return std::nullopt;
  auto ttl = count_value(*value);
  if (!ttl || *ttl < kMinBlockTtlSecs) return std::nullopt;
  return ttl;
}

std::filesystem::path active_blocks_path() { return agent_config_dir() / kActiveBlocksFileName; }

std::optional<ActiveBlocks> parse_active_blocks(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  auto blocks = json::read<ActiveBlocks>(*document);
  if (!blocks) return std::nullopt;
  return std::move(*blocks);
}

void add_active_block(const std::filesystem::path& list, std::string_view address, std::uint64_t ttl_secs,
                      std::uint64_t now) {
  std::lock_guard lock(block_table_mutex());
  add_locked(list, address, ttl_secs, now);
}

void remove_active_block(const std::filesystem::path& list, std::string_view address) {
  std::lock_guard lock(block_table_mutex());
  remove_locked(list, address);
}

void expire_timed_ip_blocks() {
  expire_timed_ip_blocks_at(active_blocks_path(), static_cast<std::uint64_t>(unix_time_now_secs()));
}

void expire_timed_ip_blocks_at(const std::filesystem::path& list, std::uint64_t now) {
  // A clock before 1970 reads 0: nothing can be known to have expired.
  if (now == 0) return;
  std::error_code error;
  if (!std::filesystem::exists(list, error)) return;
  std::vector<std::pair<std::string, std::uint64_t>> due;
  {
    std::lock_guard lock(block_table_mutex());
    for (const auto& [address, expiry] : read_active_blocks(list)) {
      if (expiry <= now) due.emplace_back(address, expiry);
    }
  }
  for (const auto& [address, expiry] : due) {
    std::lock_guard lock(block_table_mutex());
    // Re-blocked or lifted since the list was read: that action's record stands.
    ActiveBlocks current = read_active_blocks(list);
    auto entry = current.find(address);
    if (entry == current.end() || entry->second != expiry) continue;
    // A key that names no blockable address never had a table entry to lift.
    if (is_blockable_address(address) && !change_table(address, kTableDelete)) continue;
    current.erase(entry);
    write_active_blocks(list, current);
  }
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::string prefix = "tmp." + std::to_string(::getpid()) + ".";
  return write_file_atomic(target, bytes, {.temp_prefix = prefix, .mode = 0666, .apply_umask = true});
}

}  // namespace tarvexo::actions
