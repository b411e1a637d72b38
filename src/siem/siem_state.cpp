#include "siem/siem_state.hpp"

#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::json {

Result<siem::LogReadPosition> Codec<siem::LogReadPosition>::read(const Value& v) {
  if (!v.is_array() || v.size() != 2) return fail(type_error(v, "an array of two integers"));
  auto inode = read_value<std::uint64_t>(v[0]);
  if (!inode) return fail(std::move(inode.error()));
  auto offset = read_value<std::uint64_t>(v[1]);
  if (!offset) return fail(std::move(offset.error()));
  return siem::LogReadPosition{*inode, *offset};
}

Result<siem::CommandOutputDigest> Codec<siem::CommandOutputDigest>::read(const Value& v) {
  if (!v.is_array() || v.size() != 2) return fail(type_error(v, "an array of two strings"));
  auto hash = read_value<std::string>(v[0]);
  if (!hash) return fail(std::move(hash.error()));
  auto preview = read_value<std::string>(v[1]);
  if (!preview) return fail(std::move(preview.error()));
  return siem::CommandOutputDigest{std::move(*hash), std::move(*preview)};
}

}  // namespace tarvexo::json

namespace tarvexo::siem {
namespace fs = std::filesystem;

std::string siem_state_text(const SiemCollector& state) { return json::write_compact(state); }

SiemCollector load_siem_state(const fs::path& path) {
  auto text = read_file_capped(path, kUncappedSize);
  if (!text || !is_valid_utf8(*text)) return {};
  // The file is one object; the array form of records is not a state file.
  auto state = json::parse_object_as<SiemCollector>(*text);
  if (!state) return {};
  return std::move(*state);
}

Result<void> save_siem_state(const SiemCollector& state, const fs::path& path) {
  AtomicWriteOptions options;
  options.temp_stem = kSiemStateTempStem;
  return write_file_atomic(path, siem_state_text(state), options);
}

}  // namespace tarvexo::siem
