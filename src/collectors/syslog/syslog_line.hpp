#pragma once
// Turning received bytes into syslog lines: cleaning, datagram splitting and the two
// stream framings (newline-framed lines, and RFC 6587 octet counting over TLS).
//
// The framers are incremental and do no I/O: the connection tasks feed them whatever
// a read returned and tell them when a read timed out or the stream ended. Which
// wait applies to the next read follows from the framer's phase.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexo::collectors::syslog {

inline constexpr std::size_t kMaxCleanedLineBytes = 4000;
inline constexpr std::size_t kUdpReceiveBufferBytes = 8192;
inline constexpr std::size_t kTcpReadBufferBytes = 8192;
inline constexpr std::size_t kMaxStreamLineBytes = 16384;  // line end included
inline constexpr std::size_t kMaxOctetCountDigits = 8;
inline constexpr std::size_t kMaxKeptOctetCountedBytes = 65536;
inline constexpr std::size_t kOctetCountScratchBytes = 4096;

// Trims Unicode white space from both ends; nothing when the line is then empty; a
// longer result is cut to at most 4000 bytes on a UTF-8 character boundary.
std::optional<std::string> clean_syslog_line(std::string_view text);

// The text cut at every line feed (the line feed left out); text after the last line
// feed is a line of its own, and there is no empty line after a final line feed.
std::vector<std::string_view> split_at_line_feeds(std::string_view text);

// A received message or line as raw bytes: decoded as UTF-8 (each invalid sequence
// replaced by U+FFFD), then cleaned.
std::optional<std::string> clean_syslog_bytes(std::string_view bytes);

// The cleaned part of `text` (valid UTF-8) as a view into it; empty when the line is
// skipped.
std::string_view cleaned_syslog_view(std::string_view text);

// The bytes as UTF-8 text: themselves when valid, else decoded with replacement into
// `storage`.
std::string_view syslog_text_of(std::string_view bytes, std::string& storage);

// The cleaned lines of one datagram, in order: the bytes decoded as UTF-8 with
// replacement, split at line feeds (with a carriage return before one), blank lines
// left out. Each is handed to `emit` as a view that lasts only for the call.
template <class Emit>
void for_each_syslog_datagram_line(std::string_view bytes, Emit&& emit) {
  std::string storage;
  std::string_view text = syslog_text_of(bytes, storage);
  // A carriage return before a line feed goes with it: cleaning trims it.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (std::string_view line = cleaned_syslog_view(text.substr(0, end)); !line.empty()) emit(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

// The same lines, collected.
std::vector<std::string> split_syslog_datagram(std::string_view bytes);

// ---------------------------------------------------------------------------
// Newline framing

// How much of `bytes` one step of line reading consumed, and whether that ended the
// line (a line feed was among the consumed bytes).
struct LineStep {
  std::size_t consumed = 0;
  bool complete = false;
};

// Consumes `bytes` up to and including the first line feed (all of them when there is
// none) into `line`, keeping at most 16384 bytes of the line: the part past that is
// consumed and discarded.
LineStep accumulate_syslog_line(std::string& line, std::string_view bytes);

// A plain TCP connection: lines end at line feeds; a line still open when the peer
// closes is the last line, one open when a read times out or fails is dropped.
struct TcpLineFramer {
  std::string line;
};

// Feeds received bytes; each complete raw line (line end included, at most 16384
// bytes of it) is handed to `emit` as a view that lasts only for the call. A line
// that begins and ends within `bytes` is handed over where it lies, uncopied.
template <class Emit>
void frame_tcp_bytes(TcpLineFramer& framer, std::string_view bytes, Emit&& emit) {
  while (!bytes.empty()) {
    if (framer.line.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        (void)accumulate_syslog_line(framer.line, bytes);
        return;
      }
      emit(bytes.substr(0, std::min(end + 1, kMaxStreamLineBytes)));
      bytes.remove_prefix(end + 1);
      continue;
    }
    LineStep step = accumulate_syslog_line(framer.line, bytes);
    bytes.remove_prefix(step.consumed);
    if (step.complete) {
      emit(std::string_view(framer.line));
      framer.line.clear();  // its room serves the next line that spans two reads
    }
  }
}

// The same, the complete raw lines appended to `out`.
void feed_tcp_bytes(TcpLineFramer& framer, std::string_view bytes, std::vector<std::string>& out);
// The peer closed the stream: the unfinished line, if any, is the last one.
std::optional<std::string> finish_tcp_stream(TcpLineFramer& framer);

// ---------------------------------------------------------------------------
// TLS framing: each message is octet-counted ("MSG-LEN SP MSG") or newline-framed,
// chosen by its first byte.

enum class TlsFramePhase {
  message_start,  // waiting for the first byte of a message
  length_digits,  // collecting the digits of an octet count
  line,           // reading a newline-framed line
  body,           // reading the MSG-LEN bytes of an octet-counted message
};

// The wait that applies to the next read in a phase.
enum class TlsReadWait {
  data,         // 60 seconds: a message's first byte, a line, a message body
  octet_count,  // 10 seconds: the rest of an octet count
};

struct TlsMessageFramer {
  TlsFramePhase phase = TlsFramePhase::message_start;
  std::string line;             // newline-framed line so far, or the digits collected
  std::string body;             // the kept part of an octet-counted message
  std::uint32_t body_remaining = 0;
};

TlsReadWait tls_read_wait(const TlsMessageFramer& framer);

// Feeds received bytes; every complete message (raw, a newline-framed one with its
// line end) is appended to `out`.
void feed_tls_bytes(TlsMessageFramer& framer, std::string_view bytes, std::vector<std::string>& out);

// A read waited too long. Collecting length digits, the message turns out to be
// newline-framed and reading goes on (returns true); in every other phase the
// connection is over and an unfinished message is dropped (returns false).
bool tls_read_timed_out(TlsMessageFramer& framer);

// The peer closed the stream: collected digits or an unfinished line are the last
// message; an unfinished octet-counted body is dropped.
std::optional<std::string> finish_tls_stream(TlsMessageFramer& framer);

}  // namespace tarvexo::collectors::syslog
