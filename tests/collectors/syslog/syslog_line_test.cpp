#include "collectors/syslog/syslog_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvexo::collectors::syslog {
namespace {

TEST(CleanSyslogLine, TrimsAndCuts) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::vector<Case> cases = {
      {"  <13>hello \r\n", "<13>hello"},
      {"\t\n\r ", std::nullopt},
      {"", std::nullopt},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0x y\xE3\x80\x80", "x y"},
      {std::string(5000, 'a'), std::string(4000, 'a')},
      // Byte 4000 falls inside a two-byte character: cut before it.
      {std::string(3999, 'a') + e_acute + "tail", std::string(3999, 'a')},
      {std::string(3998, 'a') + e_acute + "tail", std::string(3998, 'a') + e_acute},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_syslog_line(c.input), c.expected) << c.input.substr(0, 40);
  }
}

TEST(CleanSyslogBytes, ReplacesInvalidUtf8) {
  EXPECT_EQ(clean_syslog_bytes("a\xFF" "b\n"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(clean_syslog_bytes("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(SplitSyslogDatagram, ThreeLinesInOrder) {
  EXPECT_EQ(split_syslog_datagram("<13>one\r\n<13>two\r\n<13>three"),
            (std::vector<std::string>{"<13>one", "<13>two", "<13>three"}));
  EXPECT_EQ(split_syslog_datagram("one\n"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(split_syslog_datagram("  \r\n\n \t\n").empty());
  EXPECT_EQ(split_syslog_datagram("x\xC0y"), (std::vector<std::string>{"x\xEF\xBF\xBDy"}));
}

// ---------------------------------------------------------------------------

std::vector<std::string> tcp_lines(const std::vector<std::string>& chunks, bool closed) {
  TcpLineFramer framer;
  std::vector<std::string> out;
  for (const auto& chunk : chunks) feed_tcp_bytes(framer, chunk, out);
  if (closed) {
    if (auto last = finish_tcp_stream(framer)) out.push_back(*last);
  }
  return out;
}

TEST(TcpLineFramer, LinesAcrossReads) {
  EXPECT_EQ(tcp_lines({"<13>a\n<1", "3>b\r\n<13>", "c"}, true),
            (std::vector<std::string>{"<13>a\n", "<13>b\r\n", "<13>c"}));
  // Without the peer closing, the unfinished line is not delivered (a time-out drops it).
  EXPECT_EQ(tcp_lines({"<13>a\n<13>unfinished"}, false), (std::vector<std::string>{"<13>a\n"}));
}

TEST(TcpLineFramer, LongLineKeepsItsFirst16384Bytes) {
  std::string long_line(20000, 'x');
  auto lines = tcp_lines({long_line.substr(0, 9000), long_line.substr(9000) + "\nnext\n"}, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kMaxStreamLineBytes, 'x'));
  EXPECT_EQ(lines[1], "next\n");
  // The same line read whole, and after part of another line.
  for (const std::string& before : {std::string(), std::string("<13>a")}) {
    lines = tcp_lines({before + "\n" + long_line + "\nnext\n"}, false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], before + "\n");
    EXPECT_EQ(lines[1], std::string(kMaxStreamLineBytes, 'x'));
    EXPECT_EQ(lines[2], "next\n");
  }
}

// ---------------------------------------------------------------------------

struct TlsRun {
  std::vector<std::string> messages;
  TlsMessageFramer framer;
};

TlsRun tls_messages(std::string_view bytes, std::size_t chunk) {
  TlsRun run;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    feed_tls_bytes(run.framer, bytes.substr(i, chunk), run.messages);
  }
  return run;
}

TEST(TlsMessageFramer, OctetCountingTable) {
  struct Case {
    std::string name;
    std::string bytes;
    bool closed;
    std::vector<std::string> expected;
  };
  const std::string big(70000, 'm');
  const std::vector<Case> cases = {
      {"octet counted then newline framed", "11 <13>1 hello\n<14>next\n", false,
       {"<13>1 hello", "\n", "<14>next\n"}},
      {"two counted back to back", "3 abc5 defgh", false, {"abc", "defgh"}},
      {"nine digits are a plain line", "123456789 abc\n", false, {"123456789 abc\n"}},
      {"eight digits are a count", "00000003 abc", false, {"abc"}},
      {"digits then another byte", "12<13>x\n", false, {"12<13>x\n"}},
      {"digits then a line feed", "42\n", false, {"42\n"}},
      {"zero length", "0 \n", false, {"", "\n"}},
      {"plain line", "<13>plain\n", false, {"<13>plain\n"}},
      {"digits alone when the peer closes", "123", true, {"123"}},
      {"unfinished body dropped when the peer closes", "10 abc", true, {}},
      {"unfinished line delivered when the peer closes", "<13>tail", true, {"<13>tail"}},
      {"body past 65536 bytes is read and thrown away", "70000 " + big + "5 after", false,
       {std::string(kMaxKeptOctetCountedBytes, 'm'), "after"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.bytes.size()}) {
      if (chunk == 0) continue;
      TlsRun run = tls_messages(c.bytes, chunk);
      if (c.closed) {
        if (auto last = finish_tls_stream(run.framer)) run.messages.push_back(*last);
      }
      EXPECT_EQ(run.messages, c.expected) << c.name << " (chunks of " << chunk << ")";
    }
  }
}

TEST(TlsMessageFramer, ForwardedLinesAfterCleaning) {
  TlsRun run = tls_messages("11 <13>1 hello\n<14>next\n", 5);
  std::vector<std::string> forwarded;
  for (const auto& m : run.messages) {
    if (auto line = clean_syslog_bytes(m)) forwarded.push_back(*line);
  }
  EXPECT_EQ(forwarded, (std::vector<std::string>{"<13>1 hello", "<14>next"}));
}

TEST(TlsMessageFramer, WaitsFollowThePhase) {
  TlsMessageFramer framer;
  std::vector<std::string> out;
  EXPECT_EQ(tls_read_wait(framer), TlsReadWait::data);
  feed_tls_bytes(framer, "12", out);
  EXPECT_EQ(tls_read_wait(framer), TlsReadWait::octet_count);
  feed_tls_bytes(framer, " a", out);
  EXPECT_EQ(framer.phase, TlsFramePhase::body);
  EXPECT_EQ(tls_read_wait(framer), TlsReadWait::data);
}

TEST(TlsMessageFramer, SlowCountBecomesALine) {
  TlsMessageFramer framer;
  std::vector<std::string> out;
  feed_tls_bytes(framer, "12", out);
  EXPECT_TRUE(tls_read_timed_out(framer));
  EXPECT_EQ(framer.phase, TlsFramePhase::line);
  feed_tls_bytes(framer, " rest\n", out);
  EXPECT_EQ(out, (std::vector<std::string>{"12 rest\n"}));
}

TEST(TlsMessageFramer, TimeOutElsewhereEndsTheConnection) {
  for (std::string_view start : {"", "<13>partial", "20 partial body"}) {
    TlsMessageFramer framer;
    std::vector<std::string> out;
    feed_tls_bytes(framer, start, out);
    EXPECT_FALSE(tls_read_timed_out(framer)) << start;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(finish_tls_stream(framer), std::nullopt) << start;
  }
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
