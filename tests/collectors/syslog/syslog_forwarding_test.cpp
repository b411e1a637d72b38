#include "collectors/syslog/syslog_forwarding.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/temp_dir.hpp"

namespace tarvexo::collectors::syslog {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SyslogBatchItem item(const std::string& line) { return {line, "192.0.2.1", "@1"}; }

SyslogItems items(const std::string& prefix, int first, int last) {
  SyslogItems out;
  for (int i = first; i <= last; ++i) out.push_back(item(prefix + std::to_string(i)));
  return out;
}

std::vector<std::string> lines_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.line);
  return out;
}

// A scripted ingest, a hand-moved clock and a counted spool.
struct Harness {
  SyslogForwarder forwarder;
  std::vector<SyslogItems> posted;
  bool ingest_up = true;
  SteadyTime clock = SteadyTime{} + 1000s;
  int spool_writes = 0;
  SyslogForwardingServices services;

  Harness() {
    forwarder.next_attempt = clock;
    services.post = [this](const SyslogItems& batch,
                        std::optional<std::chrono::milliseconds>) -> asio::awaitable<Result<void>> {
      posted.push_back(batch);
      if (!ingest_up) co_return fail("http status 503 Service Unavailable");
      co_return Result<void>{};
    };
    services.write_spool = [this](const fs::path& path,
                               const SyslogPendingQueue& pending) -> asio::awaitable<Result<void>> {
      ++spool_writes;
      co_return write_syslog_spool(path, pending);
    };
    services.now = [this] { return clock; };
  }

  void run(asio::awaitable<void> step) {
    asio::io_context context;
    asio::co_spawn(context, std::move(step), asio::detached);
    context.run();
  }
  void receive(SyslogBatchItem i) { run(syslog_received_item_step(forwarder, services, std::move(i))); }
  void receive(const SyslogItems& list) {
    for (const auto& i : list) receive(i);
  }
  void tick() { run(syslog_tick_step(forwarder, services)); }
  void final_flush() { run(syslog_final_flush(forwarder, services)); }
};

TEST(TakeSyslogBatch, PendingFirstThenBuffer) {
  SyslogItems buffer = items("B", 1, 50);
  SyslogPendingQueue pending;
  for (auto& i : items("P", 1, 300)) pending.push_back(i);
  auto split = take_syslog_batch(buffer, pending);
  EXPECT_EQ(lines_of(split.batch), lines_of(items("P", 1, 200)));
  EXPECT_EQ(lines_of(split.rest), lines_of(items("B", 1, 50)));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(pending.size(), 100u);

  SyslogItems small = items("B", 1, 250);
  SyslogPendingQueue few;
  for (auto& i : items("P", 1, 30)) few.push_back(i);
  split = take_syslog_batch(small, few);
  auto expected = lines_of(items("P", 1, 30));
  for (auto& l : lines_of(items("B", 1, 170))) expected.push_back(l);
  EXPECT_EQ(lines_of(split.batch), expected);
  EXPECT_EQ(lines_of(split.rest), lines_of(items("B", 171, 250)));
}

TEST(SyslogForwarding, FailedBatchKeepsItsPlaceAheadOfNewerLines) {
  Harness h;
  for (auto& i : items("P", 1, 300)) h.forwarder.pending.push_back(i);
  h.forwarder.buffer = items("B", 1, 50);
  h.ingest_up = false;
  h.tick();
  ASSERT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(lines_of(h.posted[0]), lines_of(items("P", 1, 200)));
  auto expected = lines_of(items("P", 1, 300));
  for (auto& l : lines_of(items("B", 1, 50))) expected.push_back(l);
  EXPECT_EQ(lines_of(h.forwarder.pending), expected);
  EXPECT_TRUE(h.forwarder.buffer.empty());

  // Once the ingest is back, everything arrives once and in order.
  h.ingest_up = true;
  h.clock = h.forwarder.next_attempt;
  h.tick();
  std::vector<std::string> delivered;
  for (std::size_t i = 1; i < h.posted.size(); ++i) {
    for (auto& l : lines_of(h.posted[i])) delivered.push_back(l);
  }
  EXPECT_EQ(delivered, expected);
}

TEST(SyslogForwarding, FailedBatchAtTheCapDropsTheOldest) {
  SyslogPendingQueue pending;
  for (auto& i : items("P", 201, 20100)) pending.push_back(i);
  return_failed_syslog_batch(pending, items("P", 1, 200));
  ASSERT_EQ(pending.size(), kMaxPendingSyslogItems);
  EXPECT_EQ(pending.front().line, "P101");
  EXPECT_EQ(pending.back().line, "P20100");
}

TEST(SyslogForwarding, TheTwoHundredthItemSendsAtOnce) {
  Harness h;
  h.receive(items("L", 1, 199));
  EXPECT_TRUE(h.posted.empty());
  h.receive(item("L200"));
  ASSERT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(lines_of(h.posted[0]), lines_of(items("L", 1, 200)));
  EXPECT_TRUE(h.forwarder.buffer.empty());
}

TEST(SyslogForwarding, TickSendsWhatIsBuffered) {
  Harness h;
  h.receive(items("L", 1, 150));
  EXPECT_TRUE(h.posted.empty());
  h.tick();
  ASSERT_EQ(h.posted.size(), 1u);
  EXPECT_EQ(h.posted[0].size(), 150u);
  h.tick();
  EXPECT_EQ(h.posted.size(), 1u);  // nothing left: no request
}

TEST(SyslogForwarding, OneTickPostsFiveBatchesAndRemovesTheSpool) {
  test::TempDir dir;
  Harness h;
  h.forwarder.spool_path = dir / "spool";
  for (auto& i : items("P", 1, 1100)) h.forwarder.pending.push_back(i);
  ASSERT_TRUE(write_syslog_spool(*h.forwarder.spool_path, h.forwarder.pending));
  h.tick();
  ASSERT_EQ(h.posted.size(), 5u);
  for (const auto& batch : h.posted) EXPECT_EQ(batch.size(), 200u);
  EXPECT_EQ(h.forwarder.pending.size(), 100u);
  EXPECT_EQ(reload_syslog_spool(*h.forwarder.spool_path), h.forwarder.pending);
  h.tick();
  EXPECT_EQ(h.posted.size(), 6u);
  EXPECT_TRUE(h.forwarder.pending.empty());
  EXPECT_FALSE(fs::exists(*h.forwarder.spool_path));
}

TEST(SyslogForwarding, BackOffDoublesUpToSixtySeconds) {
  Harness h;
  h.ingest_up = false;
  h.receive(item("only"));
  std::vector<std::chrono::seconds> waits;
  for (int attempt = 0; attempt < 7; ++attempt) {
    // Ticks before the next attempt make no request.
    std::size_t before = h.posted.size();
    while (h.clock < h.forwarder.next_attempt) {
      h.tick();
      EXPECT_EQ(h.posted.size(), before);
      h.clock += 1s;
    }
    h.tick();
    ASSERT_EQ(h.posted.size(), before + 1);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(h.forwarder.next_attempt - h.clock));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));

  h.ingest_up = true;
  h.clock = h.forwarder.next_attempt;
  h.tick();
  EXPECT_TRUE(h.forwarder.pending.empty());
  EXPECT_EQ(h.forwarder.backoff, 2s);
  EXPECT_EQ(h.forwarder.next_attempt, h.clock);
}

TEST(SyslogForwarding, FullBufferDuringBackOffIsParked) {
  test::TempDir dir;
  Harness h;
  h.forwarder.spool_path = dir / "spool";
  h.forwarder.next_attempt = h.clock + 30s;
  h.receive(items("L", 1, 200));
  EXPECT_TRUE(h.posted.empty());
  EXPECT_TRUE(h.forwarder.buffer.empty());
  EXPECT_EQ(lines_of(h.forwarder.pending), lines_of(items("L", 1, 200)));
  EXPECT_EQ(h.spool_writes, 1);
  EXPECT_EQ(lines_of(reload_syslog_spool(dir / "spool")), lines_of(items("L", 1, 200)));
}

TEST(SyslogForwarding, PendingCapDropsTheOldest) {
  SyslogPendingQueue pending;
  for (auto& i : items("P", 1, 20000)) pending.push_back(i);
  append_capped_syslog_items(pending, items("N", 1, 10));
  ASSERT_EQ(pending.size(), kMaxPendingSyslogItems);
  EXPECT_EQ(pending.front().line, "P11");
  EXPECT_EQ(pending.back().line, "N10");
}

TEST(SyslogForwarding, FinalFlushPostsEverythingWhenTheIngestIsUp) {
  test::TempDir dir;
  Harness h;
  h.forwarder.spool_path = dir / "spool";
  for (auto& i : items("P", 1, 250)) h.forwarder.pending.push_back(i);
  h.forwarder.buffer = items("B", 1, 450);  // the drained channel may overfill the buffer
  h.forwarder.next_attempt = h.clock + 60s;  // the back-off does not hold the final flush
  h.final_flush();
  std::vector<std::string> all;
  for (const auto& batch : h.posted) {
    EXPECT_LE(batch.size(), kSyslogBatchSize);
    for (auto& l : lines_of(batch)) all.push_back(l);
  }
  auto expected = lines_of(items("P", 1, 250));
  for (auto& l : lines_of(items("B", 1, 450))) expected.push_back(l);
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(h.forwarder.pending.empty());
  EXPECT_FALSE(fs::exists(dir / "spool"));
}

TEST(SyslogForwarding, FinalFlushMakesOneAttemptWhenTheIngestIsDown) {
  test::TempDir dir;
  Harness h;
  h.forwarder.spool_path = dir / "spool";
  h.ingest_up = false;
  for (auto& i : items("P", 1, 10)) h.forwarder.pending.push_back(i);
  h.forwarder.buffer = items("B", 1, 5);
  h.final_flush();
  EXPECT_EQ(h.posted.size(), 1u);
  auto expected = lines_of(items("P", 1, 10));
  for (auto& l : lines_of(items("B", 1, 5))) expected.push_back(l);
  EXPECT_EQ(lines_of(reload_syslog_spool(dir / "spool")), expected);
  EXPECT_EQ(h.forwarder.backoff, 2s);  // the final flush leaves the back-off alone
}

TEST(SyslogBatchBody, DeviceIdOnlyWhenPresent) {
  SyslogItems batch{{"a", "10.0.0.1", "@1"}};
  EXPECT_EQ(syslog_batch_body(batch, std::nullopt),
            "{\"entries\":[{\"line\":\"a\",\"source_ip\":\"10.0.0.1\",\"received_at\":\"@1\"}]}");
  EXPECT_EQ(syslog_batch_body(batch, "dev-1"),
            "{\"device_id\":\"dev-1\",\"entries\":[{\"line\":\"a\",\"source_ip\":\"10.0.0.1\","
            "\"received_at\":\"@1\"}]}");
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
