#include "siem/siem_state.hpp"

namespace tarvexo::json {

Result<siem::LogReadPosition> Codec<siem::LogReadPosition>::read(const Value&) {
  return fail("not built yet");
}

Result<siem::CommandOutputDigest> Codec<siem::CommandOutputDigest>::read(const Value&) {
  return fail("not built yet");
}

}  // namespace tarvexo::json

namespace tarvexo::siem {

std::string siem_state_text(const SiemCollector&) { return {}; }

SiemCollector load_siem_state(const std::filesystem::path&) { return {}; }

Result<void> save_siem_state(const SiemCollector&, const std::filesystem::path&) {
  return fail("saving the collector state is not built yet");
}

}  // namespace tarvexo::siem
