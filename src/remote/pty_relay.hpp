#pragma once
// The agent's side of an operator's live terminal: a WebSocket to the relay, an
// authentication frame with the one-time ticket, the wait for the technician, then a
// shell on a pseudo-terminal relayed both ways.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "host/tls_trust.hpp"

namespace tarvexo::remote {

inline constexpr std::uint16_t kDefaultPtyCols = 100;
inline constexpr std::uint16_t kDefaultPtyRows = 30;
inline constexpr std::uint16_t kMinPtyCols = 20;
inline constexpr std::uint16_t kMaxPtyCols = 300;
inline constexpr std::uint16_t kMinPtyRows = 5;
inline constexpr std::uint16_t kMaxPtyRows = 120;
// A larger input frame is dropped: one terminal write is at most this long.
inline constexpr std::size_t kMaxPtyInputFrameBytes = 65536;

// The failures that end a session before its shell starts.
inline constexpr std::string_view kPtyInvalidUrl = "Geçersiz PTY WebSocket URL'si.";
inline constexpr std::string_view kPtyTicketMissing = "PTY oturum bileti eksik.";
// Followed by the system's own reason.
inline constexpr std::string_view kPtyStartFailedPrefix = "PTY başlatılamadı: ";
inline constexpr std::string_view kPtyConnectTimedOut = "PTY WebSocket bağlantısı zaman aşımına uğradı.";
inline constexpr std::string_view kPtyConnectFailedPrefix = "PTY WebSocket bağlantı hatası: ";
inline constexpr std::string_view kPtyAuthFailedPrefix = "PTY kimlik doğrulama karesi gönderilemedi: ";
inline constexpr std::string_view kPtyPairingTimedOut = "Teknisyen bağlantı zaman aşımı (90 sn).";
inline constexpr std::string_view kPtyPairingDropped = "Teknisyen eşleşmesi beklenirken bağlantı kesildi.";
inline constexpr std::string_view kPtyReadFailedPrefix = "PTY okuma hatası: ";
inline constexpr std::string_view kPtyClosedBeforeStart = "PTY oturumu başlamadan kapatıldı.";
inline constexpr std::string_view kPtyServerErrorPrefix = "PTY sunucu hatası: ";
inline constexpr std::string_view kPtyRelayClosed = "PTY rölesi bağlantıyı kapattı.";
// Sent to the relay in an error frame when a limit ends the session.
inline constexpr std::string_view kPtySessionLimitReached = "Maksimum PTY oturum süresi (30 dk) doldu.";
inline constexpr std::string_view kPtyIdleLimitReached = "Etkinlik olmadığı için PTY oturumu kapatıldı.";

// After the pairing time-out the close frame is sent and flushed, but the relay's
// answer to it is awaited only this long: the time-out is answered on time.
inline constexpr std::chrono::milliseconds kPtyPairingCloseFlush{250};

// The time limits of a session; tests shorten them.
struct PtyRelayLimits {
  // Up to an open WebSocket; also bounds the close after a pairing time-out.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // From the auth frame to "paired".
  std::chrono::milliseconds pairing{std::chrono::seconds(90)};
  // From the start of the shell; never moved.
  std::chrono::milliseconds session{std::chrono::seconds(1800)};
  // Since the last output, text frame or accepted input.
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  // For the shell's exit once its output has ended, and at the close.
  std::chrono::milliseconds exit_wait{std::chrono::milliseconds(500)};
  // A send or a terminal write still pending this long after the session or idle
  // limit is cut, so that a relay that stops reading (or a shell that stops taking
  // input) cannot hold the session; one merely in flight at the limit completes.
  std::chrono::milliseconds cut_grace{std::chrono::milliseconds(500)};
};

// The TLS client configuration for wss:// relays, built when one is needed.
using TlsConfigSource = std::function<Result<TlsClientConfig>()>;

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
// The relay must be wss://, or ws:// to 127.0.0.1, localhost or [::1]. TLS trusts the
// system's roots and the agent's extra CA file.
boost::asio::awaitable<Result<PtySessionStats>> run_pty_relay_session(PtySessionRequest request);
boost::asio::awaitable<Result<PtySessionStats>> run_pty_relay_session(PtySessionRequest request,
                                                                      PtyRelayLimits limits,
                                                                      TlsConfigSource tls_config);

}  // namespace tarvexo::remote
