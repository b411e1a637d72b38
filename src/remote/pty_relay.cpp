#include "remote/pty_relay.hpp"

#include "foundation/text.hpp"

namespace tarvexo::remote {

namespace {

// The WebSocket relay and the pseudo-terminal are not part of this build yet; a
// session ends before its shell would start and says so.
constexpr std::string_view kRelayNotBuilt = "bu ajan sürümünde canlı terminal desteklenmiyor";

}  // namespace

boost::asio::awaitable<Result<PtySessionStats>> run_pty_relay_session(PtySessionRequest request) {
  const std::string_view url = trim(request.ws_url);
  if (!url.starts_with("wss://") && !url.starts_with("ws://")) co_return fail(std::string(kPtyInvalidUrl));
  if (trim(request.ticket).empty()) co_return fail(std::string(kPtyTicketMissing));
  co_return fail(std::string(kPtyStartFailedPrefix) + std::string(kRelayNotBuilt));
}

}  // namespace tarvexo::remote
