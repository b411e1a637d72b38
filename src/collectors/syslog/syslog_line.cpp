#include "collectors/syslog/syslog_line.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/text.hpp"

namespace tarvexo::collectors::syslog {
std::string_view syslog_text_of(std::string_view bytes, std::string& storage) {
  if (is_valid_utf8(bytes)) return bytes;
  storage = decode_utf8_lossy(bytes);
  return storage;
}

std::string_view cleaned_syslog_view(std::string_view text) {
  return truncate_bytes_on_boundary(trim(text), kMaxCleanedLineBytes);
}

std::optional<std::string> clean_syslog_line(std::string_view text) {
  std::string_view cleaned = cleaned_syslog_view(text);
  if (cleaned.empty()) return std::nullopt;
  return std::string(cleaned);
}

std::optional<std::string> clean_syslog_bytes(std::string_view bytes) {
  std::string storage;
  return clean_syslog_line(syslog_text_of(bytes, storage));
}

std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::vector<std::string> split_syslog_datagram(std::string_view bytes) {
  std::vector<std::string> lines;
  for_each_syslog_datagram_line(bytes, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

LineStep accumulate_syslog_line(std::string& line, std::string_view bytes) {
  const char* feed = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
  LineStep step;
  step.complete = feed != nullptr;
  step.consumed = step.complete ? static_cast<std::size_t>(feed - bytes.data()) + 1 : bytes.size();
  if (line.size() < kMaxStreamLineBytes) {
    std::size_t room = kMaxStreamLineBytes - line.size();
    line.append(bytes.data(), std::min(room, step.consumed));
  }
  return step;
}

void feed_tcp_bytes(TcpLineFramer& framer, std::string_view bytes, std::vector<std::string>& out) {
  frame_tcp_bytes(framer, bytes, [&out](std::string_view line) { out.emplace_back(line); });
}

std::optional<std::string> finish_tcp_stream(TcpLineFramer& framer) {
  if (framer.line.empty()) return std::nullopt;
  std::string last = std::move(framer.line);
  framer.line.clear();
  return last;
}

// ---------------------------------------------------------------------------

namespace {

void start_message(TlsMessageFramer& framer) {
  framer.phase = TlsFramePhase::message_start;
  framer.line.clear();
  framer.body.clear();
  framer.body_remaining = 0;
}

// The digits and the space are consumed; the body of MSG-LEN bytes follows.
void begin_body(TlsMessageFramer& framer, std::vector<std::string>& out) {
  std::uint32_t length = 0;
  for (char digit : framer.line) length = length * 10 + static_cast<std::uint32_t>(digit - '0');
  framer.line.clear();
  if (length == 0) {
    out.emplace_back();
    start_message(framer);
    return;
  }
  framer.phase = TlsFramePhase::body;
  framer.body_remaining = length;
  framer.body.reserve(std::min<std::size_t>(length, kMaxKeptOctetCountedBytes));
}

// Consumes what it can of `bytes` in the current phase.
std::size_t step_tls(TlsMessageFramer& framer, std::string_view bytes, std::vector<std::string>& out) {
  switch (framer.phase) {
    case TlsFramePhase::message_start:
      framer.phase = is_ascii_digit(bytes.front()) ? TlsFramePhase::length_digits : TlsFramePhase::line;
      return 0;

    case TlsFramePhase::length_digits: {
      char c = bytes.front();
      if (c == ' ' && !framer.line.empty()) {
        begin_body(framer, out);
        return 1;
      }
      if (is_ascii_digit(c) && framer.line.size() < kMaxOctetCountDigits) {
        framer.line.push_back(c);
        return 1;
      }
      // Not an octet count after all: the digits begin a newline-framed line, which
      // goes on with this byte.
      framer.phase = TlsFramePhase::line;
      return 0;
    }

    case TlsFramePhase::line: {
      LineStep step = accumulate_syslog_line(framer.line, bytes);
      if (step.complete) {
        out.push_back(std::move(framer.line));
        start_message(framer);
      }
      return step.consumed;
    }

    case TlsFramePhase::body: {
      std::size_t take = std::min<std::size_t>(bytes.size(), framer.body_remaining);
      if (framer.body.size() < kMaxKeptOctetCountedBytes) {
        framer.body.append(bytes.data(), std::min(take, kMaxKeptOctetCountedBytes - framer.body.size()));
      }
      framer.body_remaining -= static_cast<std::uint32_t>(take);
      if (framer.body_remaining == 0) {
        out.push_back(std::move(framer.body));
        start_message(framer);
      }
      return take;
    }
  }
  return bytes.size();
}

}  // namespace

TlsReadWait tls_read_wait(const TlsMessageFramer& framer) {
  return framer.phase == TlsFramePhase::length_digits ? TlsReadWait::octet_count : TlsReadWait::data;
}

void feed_tls_bytes(TlsMessageFramer& framer, std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) bytes.remove_prefix(step_tls(framer, bytes, out));
}

bool tls_read_timed_out(TlsMessageFramer& framer) {
  if (framer.phase == TlsFramePhase::length_digits) {
    framer.phase = TlsFramePhase::line;
    return true;
  }
  start_message(framer);
  return false;
}

std::optional<std::string> finish_tls_stream(TlsMessageFramer& framer) {
  std::optional<std::string> last;
  bool open_line = framer.phase == TlsFramePhase::length_digits || framer.phase == TlsFramePhase::line;
  if (open_line && !framer.line.empty()) last = std::move(framer.line);
  start_message(framer);
  return last;
}

}  // namespace tarvexo::collectors::syslog
