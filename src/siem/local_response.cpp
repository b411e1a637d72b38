#include "siem/local_response.hpp"

namespace tarvexo::siem {

std::vector<ActiveResponseDecision> decide_local_active_responses(
    LocalResponseState&, const std::vector<policy::LocalActiveResponse>&,
    const std::vector<SecurityEvent>&, std::int64_t) {
  return {};
}

}  // namespace tarvexo::siem
