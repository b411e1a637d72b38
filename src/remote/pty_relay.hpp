#pragma once
// The agent's side of an operator's live terminal: a WebSocket to the relay, an
// authentication frame with the one-time ticket, the wait for the technician, then a
// shell on a pseudo-terminal relayed both ways.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::remote {

inline constexpr std::uint16_t kDefaultPtyCols = 100;
inline constexpr std::uint16_t kDefaultPtyRows = 30;

// The failures that end a session before its shell starts.
inline constexpr std::string_view kPtyInvalidUrl = "Geçersiz PTY WebSocket URL'si.";
inline constexpr std::string_view kPtyTicketMissing = "PTY oturum bileti eksik.";
// Followed by the system's own reason.
inline constexpr std::string_view kPtyStartFailedPrefix = "PTY başlatılamadı: ";

struct PtySessionRequest {
  // The relay address, already accepted by the task round; blanks around it ignored.
  std::string ws_url;
  // The one-time ticket; blanks around it ignored.
  std::string ticket;
  // "sh", "zsh"; anything else or none means bash.
  std::optional<std::string> shell;
  std::uint16_t cols = kDefaultPtyCols;
  std::uint16_t rows = kDefaultPtyRows;
  bool operator==(const PtySessionRequest&) const = default;
};

// The outcome of a session whose shell started. Reported as compact JSON in this
// order, a missing exit code as null: {"exit_code":0,"bytes_tx":5120,...}.
struct PtySessionStats {
  // Absent when the shell was killed, still running at the end, or not seen to exit.
  std::optional<std::int32_t> exit_code;
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;
  std::uint64_t duration_secs = 0;

  static constexpr auto json_fields() {
    using S = PtySessionStats;
    return std::tuple{json::optional("exit_code", &S::exit_code),
                      json::required("bytes_tx", &S::bytes_tx),
                      json::required("bytes_rx", &S::bytes_rx),
                      json::required("duration_secs", &S::duration_secs)};
  }
  bool operator==(const PtySessionStats&) const = default;
};

// Runs one relay session. An error (its Turkish text) only for failures up to the
// start of the shell; every later ending gives the statistics.
boost::asio::awaitable<Result<PtySessionStats>> run_pty_relay_session(PtySessionRequest request);

}  // namespace tarvexo::remote
