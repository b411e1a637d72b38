#include "collectors/netflow/netflow_collector.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "support/flow_datagrams.hpp"
#include "support/test_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/netflow_harness.hpp"
#include "support/network_namespace.hpp"
#include "support/wait.hpp"

namespace tarvexo::collectors::netflow {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RunningNetflowCollector;

constexpr std::uint16_t kPort = 2055;

using test::ip;

// The ingest: records every post and answers with the status it is given.
class Ingest {
 public:
  Ingest()
      : server_([this](const test::TestHttpRequest&) {
          return test::TestHttpResponse{.status = status_.load(), .body = R"({"ok":true})"};
        }) {}
  void set_status(int status) { status_ = status; }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<test::TestHttpRequest> requests() const { return server_.requests(); }
  int connections_accepted() const { return server_.connections_accepted(); }
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return test::wait_for_requests(server_, count, timeout);
  }

 private:
  std::atomic<int> status_{200};
  test::TestHttpServer server_;
};
// Long enough that no timer tick splits a test's batches; the tick test sets its own.
const std::optional<CollectorTiming> kNoTicks = CollectorTiming{std::chrono::hours(1)};

// v5 datagram of `count` flows whose source ports number them from `first`.
test::Datagram numbered_v5(std::size_t count, std::uint16_t first) {
  std::vector<test::V5Record> records(count);
  for (std::size_t i = 0; i < count; ++i) records[i].src_port = static_cast<std::uint16_t>(first + i);
  return test::netflow_v5(records);
}

void send_and_settle(const std::string& from, const test::Datagram& datagram) {
  test::send_datagram(from, "127.0.0.1", kPort, datagram);
  ASSERT_TRUE(test::wait_until_udp_queue_empty(kPort, 10s));
}

FlowBatch batch_of(const test::TestHttpRequest& request) {
  auto batch = json::parse_as<FlowBatch>(request.body);
  EXPECT_TRUE(batch.has_value()) << request.body;
  return batch.value_or(FlowBatch{});
}

std::vector<std::uint16_t> source_ports(const FlowBatch& batch) {
  std::vector<std::uint16_t> ports;
  for (const auto& flow : batch.flows) ports.push_back(flow.src_port);
  return ports;
}

std::vector<std::uint16_t> port_range(std::uint16_t first, std::size_t count) {
  std::vector<std::uint16_t> ports(count);
  for (std::size_t i = 0; i < count; ++i) ports[i] = static_cast<std::uint16_t>(first + i);
  return ports;
}

// `Server` is the Ingest or a test server of the test's own.
template <class Server>
NetflowCollectorConfig config_for(const Server& server, std::vector<std::string> allowed = {}) {
  NetflowCollectorConfig config;
  config.ingest_url = server.url("/ingest");
  config.bind_address = "127.0.0.1:" + std::to_string(kPort);
  config.allowed_sources = std::move(allowed);
  return config;
}

// An ingest, the log and a collector posting to it, inside the test's network.
struct Scene {
  explicit Scene(std::vector<std::string> allowed = {}, std::optional<CollectorTiming> timing = kNoTicks)
      : collector(config_for(ingest, std::move(allowed)), timing, log) {}

  // Batches out at the same time may arrive in any order: they are put in the order
  // of their first flow's source port, which numbers the flows in these tests.
  std::vector<FlowBatch> batches() const {
    std::vector<FlowBatch> out;
    for (const auto& request : ingest.requests()) out.push_back(batch_of(request));
    std::ranges::sort(out, {}, [](const FlowBatch& b) { return b.flows.empty() ? 0 : b.flows.front().src_port; });
    return out;
  }

  Ingest ingest;
  LogCapture log;
  RunningNetflowCollector collector;
};

// An ingest that takes every post and never answers, the log, and a collector posting
// to it that gives its posts 300 ms at the stop.
struct SilentIngestScene {
  test::TestHttpServer server{[](const test::TestHttpRequest&) {
    return test::TestHttpResponse{.delay = std::chrono::hours(1)};
  }};
  LogCapture log;
  RunningNetflowCollector collector{config_for(server), CollectorTiming{std::chrono::hours(1), 300ms}, log};
};

// ---------------------------------------------------------------------------
// Start-up

TEST(NetflowCollectorTest, RefusesAnUnsafeIngestUrl) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  LogCapture log;
  for (std::string url : {"http://192.0.2.1:8080/ingest", "ftp://127.0.0.1:21/", "https://user@host/x", ""}) {
    NetflowCollectorConfig config;
    config.ingest_url = url;
    config.bind_address = "127.0.0.1:" + std::to_string(kPort);
    RunningNetflowCollector collector(config, kNoTicks, log);
    EXPECT_FALSE(collector.listening()) << url;
    EXPECT_EQ(collector.wait_for_exit(10s), 1) << url;
  }
  EXPECT_TRUE(log.contains(LogLevel::error,
                           "NetFlow ingest URL güvensiz veya geçersiz (HTTPS veya yerel loopback olmalıdır)"));
}

TEST(NetflowCollectorTest, ABindFailureEndsWithStatusOne) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Ingest ingest;
  LogCapture log;
  RunningNetflowCollector first(config_for(ingest), kNoTicks, log);
  ASSERT_TRUE(first.listening());
  {
    RunningNetflowCollector second(config_for(ingest), kNoTicks, log);
    EXPECT_EQ(second.wait_for_exit(10s), 1);
  }
  EXPECT_TRUE(log.contains(LogLevel::error, "NetFlow collector UDP bind başarısız: Address already in use"));

  for (std::string bind : {"127.0.0.1", "127.0.0.1:70000", "192.0.2.1:2055", "[::1]:x"}) {
    NetflowCollectorConfig config = config_for(ingest);
    config.bind_address = bind;
    RunningNetflowCollector collector(config, kNoTicks, log);
    EXPECT_EQ(collector.wait_for_exit(10s), 1) << bind;
  }
  EXPECT_EQ(first.stop(SIGINT), 0);
}

TEST(NetflowCollectorTest, StartLinesShowTheRulesAndOnlyTheUrlsAuthority) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Ingest ingest;
  {
    LogCapture log;
    NetflowCollectorConfig config = config_for(ingest, {"10.0.0.0/8", "192.0.2.7"});
    config.ingest_url = ingest.url("/v1/flows?token=secret");
    RunningNetflowCollector collector(config, kNoTicks, log);
    ASSERT_TRUE(collector.listening());
    EXPECT_TRUE(log.contains(LogLevel::info, "NetFlow collector kaynak IP izin listesi etkin (2 kural)"));
    std::string start = "Tarvexo NetFlow/IPFIX collector dinliyor: 127.0.0.1:2055 -> http://127.0.0.1:" +
                        std::to_string(ingest.port());
    EXPECT_TRUE(log.contains(LogLevel::info, start));
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos);
    EXPECT_EQ(collector.stop(SIGINT), 0);
  }
  {
    LogCapture log;
    RunningNetflowCollector collector(config_for(ingest), kNoTicks, log);
    ASSERT_TRUE(collector.listening());
    EXPECT_TRUE(log.contains(
        LogLevel::warn,
        "NetFlow collector tüm kaynak IP'lerden UDP kabul ediyor (--netflow-allowed-ips önerilir)"));
    EXPECT_EQ(collector.stop(SIGINT), 0);
  }
}

TEST(NetflowCollectorTest, ListensOnIpv6AndBothFamiliesOfADualStackSocket) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Ingest ingest;
  LogCapture log;
  NetflowCollectorConfig config = config_for(ingest);
  config.bind_address = "[::]:" + std::to_string(kPort);
  RunningNetflowCollector collector(config, kNoTicks, log);
  ASSERT_TRUE(collector.listening());
  test::send_datagram("::1", "::1", kPort, numbered_v5(2, 100));
  ASSERT_TRUE(test::wait_until_udp_queue_empty(kPort, 10s));
  test::send_datagram("127.0.0.1", "127.0.0.1", kPort, numbered_v5(1, 200));
  ASSERT_TRUE(test::wait_until_udp_queue_empty(kPort, 10s));
  EXPECT_EQ(collector.stop(SIGTERM), 0);
  // The two batches may be out at once and arrive in either order.
  std::set<std::string> exporters;
  for (const auto& request : ingest.requests()) exporters.insert(batch_of(request).exporter_ip);
  EXPECT_EQ(ingest.requests().size(), 2u);
  EXPECT_EQ(exporters, (std::set<std::string>{"::1", "::ffff:127.0.0.1"}));
}

// ---------------------------------------------------------------------------
// Batches

TEST(NetflowCollectorTest, PostsTheBatchAsJsonToTheUrlAsGiven) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Ingest ingest;
  LogCapture log;
  NetflowCollectorConfig config = config_for(ingest);
  config.ingest_url = ingest.url("/v1/flows?site=7");
  RunningNetflowCollector collector(config, kNoTicks, log);
  ASSERT_TRUE(collector.listening());
  test::V5Record record;
  record.src = {198, 51, 100, 1};
  record.dst = {203, 0, 113, 2};
  send_and_settle("127.0.0.1", test::netflow_v5({record}));
  EXPECT_EQ(collector.stop(SIGINT), 0);

  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/flows?site=7");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header_prefix("X-Tarvexo-"));
  EXPECT_EQ(requests[0].body,
            R"({"exporter_ip":"127.0.0.1","flows":[{"bytes":64,"dst_ip":"203.0.113.2","dst_port":443,)"
            R"("duration_ms":500,"packets":1,"proto":6,"src_ip":"198.51.100.1","src_port":40000}]})");
}

TEST(NetflowCollectorTest, AFullBatchIsPostedAtOnceAndTheRestStartsTheNext) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene;
  ASSERT_TRUE(scene.collector.listening());
  for (std::uint16_t d = 0; d < 6; ++d) send_and_settle("127.0.0.1", numbered_v5(30, 1000 + 30 * d));
  EXPECT_TRUE(scene.batches().empty());
  send_and_settle("127.0.0.1", numbered_v5(30, 1180));
  ASSERT_TRUE(scene.ingest.wait_for_requests(1, 10s));
  EXPECT_EQ(source_ports(scene.batches()[0]), port_range(1000, 200));

  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(source_ports(batches[1]), port_range(1200, 10));
}

TEST(NetflowCollectorTest, ADatagramOfManyFlowsFillsSeveralBatches) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene;
  ASSERT_TRUE(scene.collector.listening());
  // 450 records of 10 bytes: two addresses and a source port that numbers them.
  test::ByteWriter records;
  for (std::uint16_t i = 0; i < 450; ++i) records.bytes({10, 0, 0, 1, 10, 0, 0, 2}).u16(i);
  auto datagram = test::IpfixMessage(3)
                      .template_set(256, {{8, 4}, {12, 4}, {7, 2}})
                      .raw_set(256, records.data())
                      .finish();
  send_and_settle("127.0.0.1", datagram);
  ASSERT_TRUE(scene.ingest.wait_for_requests(2, 10s));
  EXPECT_EQ(scene.collector.stop(SIGTERM), 0);
  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(source_ports(batches[0]), port_range(0, 200));
  EXPECT_EQ(source_ports(batches[1]), port_range(200, 200));
  EXPECT_EQ(source_ports(batches[2]), port_range(400, 50));
}

TEST(NetflowCollectorTest, EachBatchHoldsTheFlowsOfOneExporter) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene;
  ASSERT_TRUE(scene.collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(3, 10));
  send_and_settle("127.0.0.1", numbered_v5(2, 13));
  send_and_settle("127.0.0.2", numbered_v5(4, 20));
  ASSERT_TRUE(scene.ingest.wait_for_requests(1, 10s));
  send_and_settle("127.0.0.1", numbered_v5(1, 30));
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);

  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].exporter_ip, "127.0.0.1");
  EXPECT_EQ(source_ports(batches[0]), port_range(10, 5));
  EXPECT_EQ(batches[1].exporter_ip, "127.0.0.2");
  EXPECT_EQ(source_ports(batches[1]), port_range(20, 4));
  EXPECT_EQ(batches[2].exporter_ip, "127.0.0.1");
  EXPECT_EQ(source_ports(batches[2]), port_range(30, 1));
}

// Another exporter's datagram that holds no flow (a template, a datagram before its
// template) does not send the pending batch early.
TEST(NetflowCollectorTest, AnotherExportersDatagramWithoutFlowsLeavesTheBatchPending) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene;
  ASSERT_TRUE(scene.collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(3, 10));
  send_and_settle("127.0.0.2", test::IpfixMessage(1).template_set(300, {{8, 4}, {12, 4}}).finish());
  send_and_settle("127.0.0.2", test::IpfixMessage(2).raw_set(300, {192, 0, 2, 1, 192, 0, 2, 2}).finish());
  send_and_settle("127.0.0.1", numbered_v5(2, 13));
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].exporter_ip, "127.0.0.1");
  EXPECT_EQ(source_ports(batches[0]), port_range(10, 5));
}

TEST(NetflowCollectorTest, RefusedSourcesChangeNothing) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene({"127.0.0.1"});
  ASSERT_TRUE(scene.collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(2, 10));
  send_and_settle("127.0.0.2", numbered_v5(3, 20));
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].exporter_ip, "127.0.0.1");
  EXPECT_EQ(source_ports(batches[0]), port_range(10, 2));
}

TEST(NetflowCollectorTest, TemplatesOutliveTheirDatagram) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene;
  ASSERT_TRUE(scene.collector.listening());
  auto data = test::IpfixMessage(1).raw_set(300, {192, 0, 2, 1, 192, 0, 2, 2}).finish();
  send_and_settle("127.0.0.1", data);
  send_and_settle("127.0.0.1", test::IpfixMessage(1).template_set(300, {{8, 4}, {12, 4}}).finish());
  send_and_settle("127.0.0.2", data);
  send_and_settle("127.0.0.1", data);
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].flows.size(), 1u);
  EXPECT_EQ(batches[0].flows[0], (FlowRecord{ip("192.0.2.1"), ip("192.0.2.2"), 0, 0, 6, 0, 0, 0}));
}

TEST(NetflowCollectorTest, TheTimerPostsWhatIsPending) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene({}, CollectorTiming{50ms});
  ASSERT_TRUE(scene.collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(3, 10));
  ASSERT_TRUE(scene.ingest.wait_for_requests(1, 10s));
  EXPECT_EQ(source_ports(scene.batches()[0]), port_range(10, 3));
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  EXPECT_EQ(scene.batches().size(), 1u);
}

// ---------------------------------------------------------------------------
// Stopping and failed posts

TEST(NetflowCollectorTest, BothStopSignalsPostThePendingFlowsFirst) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  for (int signal_number : {SIGINT, SIGTERM}) {
    Scene scene;
    ASSERT_TRUE(scene.collector.listening());
    send_and_settle("127.0.0.1", numbered_v5(30, 0));
    send_and_settle("127.0.0.1", numbered_v5(7, 30));
    EXPECT_EQ(scene.collector.stop(signal_number), 0);
    auto batches = scene.batches();
    ASSERT_EQ(batches.size(), 1u) << signal_number;
    EXPECT_EQ(source_ports(batches[0]), port_range(0, 37));
  }
}

TEST(NetflowCollectorTest, StoppingWithNothingPendingSendsNothing) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene;
  ASSERT_TRUE(scene.collector.listening());
  send_and_settle("127.0.0.1", {0, 9, 0, 0});
  EXPECT_EQ(scene.collector.stop(SIGTERM), 0);
  EXPECT_TRUE(scene.batches().empty());
}

TEST(NetflowCollectorTest, ARefusingIngestIsWarnedAboutAndNotSentAgain) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene({}, CollectorTiming{50ms});
  scene.ingest.set_status(500);
  ASSERT_TRUE(scene.collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(5, 10));
  ASSERT_TRUE(scene.log.wait_for("NetFlow batch gönderilemedi: HTTP 500", 10s));
  EXPECT_TRUE(scene.log.contains(LogLevel::warn, "NetFlow batch gönderilemedi: HTTP 500"));
  // Later ticks, and the stop, find the batch empty.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  EXPECT_EQ(scene.ingest.requests().size(), 1u);
}

TEST(NetflowCollectorTest, AnUnreachableIngestIsWarnedAboutAndTheBatchDropped) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  std::string url;
  {
    Ingest gone;
    url = gone.url("/ingest");
  }
  LogCapture log;
  NetflowCollectorConfig config;
  config.ingest_url = url;
  config.bind_address = "127.0.0.1:" + std::to_string(kPort);
  RunningNetflowCollector collector(config, CollectorTiming{50ms}, log);
  ASSERT_TRUE(collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(2, 10));
  ASSERT_TRUE(log.wait_for("NetFlow batch gönderilemedi: ", 10s));
  EXPECT_TRUE(log.contains(LogLevel::warn, "NetFlow batch gönderilemedi: "));
  EXPECT_EQ(collector.stop(SIGINT), 0);
}

// Posts one after another go over kept-alive connections: at most one for each
// posting strand, whatever the number of posts.
TEST(NetflowCollectorTest, PostsOneAfterAnotherReuseTheirConnections) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Scene scene({}, CollectorTiming{50ms});
  ASSERT_TRUE(scene.collector.listening());
  for (std::size_t i = 0; i < 5; ++i) {
    send_and_settle("127.0.0.1", numbered_v5(3, static_cast<std::uint16_t>(10 * i)));
    ASSERT_TRUE(scene.ingest.wait_for_requests(i + 1, 10s));
  }
  EXPECT_EQ(scene.collector.stop(SIGINT), 0);
  EXPECT_EQ(scene.ingest.requests().size(), 5u);
  // Each lane opens at most one, whichever lane takes each post.
  EXPECT_GE(scene.ingest.connections_accepted(), 1);
  EXPECT_LE(scene.ingest.connections_accepted(), static_cast<int>(kFlowPostingLanes));
}

// Full batches still out when the stop comes are waited for (the posts run on
// strands of their own) and the pending flows follow; nothing is given up.
TEST(NetflowCollectorTest, PostsStillOutAtTheStopAreAwaited) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TestHttpServer server([](const test::TestHttpRequest&) { return test::TestHttpResponse{.delay = 300ms}; });
  LogCapture log;
  RunningNetflowCollector collector(config_for(server), kNoTicks, log);
  ASSERT_TRUE(collector.listening());
  for (std::uint16_t d = 0; d < 21; ++d) send_and_settle("127.0.0.1", numbered_v5(30, 30 * d));
  EXPECT_EQ(collector.stop(SIGINT), 0);
  std::vector<FlowBatch> batches;
  for (const auto& request : server.requests()) batches.push_back(batch_of(request));
  std::ranges::sort(batches, {}, [](const FlowBatch& b) { return b.flows.front().src_port; });
  ASSERT_EQ(batches.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(source_ports(batches[i]), port_range(200 * i, 200));
  EXPECT_EQ(source_ports(batches[3]), port_range(600, 30));
  EXPECT_FALSE(log.contains(LogLevel::warn, "NetFlow batch gönderilemedi"));
}

// An ingest that never answers cannot hold the stop: the posts are given the stop's
// deadline, then the collector returns 0 all the same, and every batch it gave up
// is logged once as a failed post.
TEST(NetflowCollectorTest, AnIngestThatNeverAnswersCannotHoldTheStop) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  SilentIngestScene scene;
  auto& [server, log, collector] = scene;
  ASSERT_TRUE(collector.listening());
  for (std::uint16_t d = 0; d < 7; ++d) send_and_settle("127.0.0.1", numbered_v5(30, 30 * d));
  ASSERT_TRUE(test::wait_for_requests(server, 1, 10s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(collector.stop(SIGINT), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(log.count(LogLevel::warn, "NetFlow batch gönderilemedi: the transfer loop stopped"), 2u);
  std::vector<FlowBatch> batches;
  for (const auto& request : server.requests()) batches.push_back(batch_of(request));
  std::ranges::sort(batches, {}, [](const FlowBatch& b) { return b.flows.front().src_port; });
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(source_ports(batches[0]), port_range(0, 200));
  EXPECT_EQ(source_ports(batches[1]), port_range(200, 10));
}

// However many full batches wait, no more posts are out at once than the limit, over
// all the posting lanes: the rest wait until answers come back.
TEST(NetflowCollectorTest, NoMorePostsAreOutAtOnceThanTheLimit) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  SilentIngestScene scene;
  auto& [server, log, collector] = scene;
  ASSERT_TRUE(collector.listening());
  constexpr std::size_t kBatches = kMaxFlowBatchesOut + 6;
  constexpr std::size_t kDatagrams = kBatches * kMaxBatchFlows / 30;
  for (std::size_t d = 0; d < kDatagrams; ++d) {
    test::send_datagram("127.0.0.1", "127.0.0.1", kPort, numbered_v5(30, static_cast<std::uint16_t>(30 * d)));
  }
  ASSERT_TRUE(test::wait_for_requests(server, kMaxFlowBatchesOut, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.requests().size(), kMaxFlowBatchesOut);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(collector.stop(SIGINT), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

// A batch goes out as long as any lane has a connection free for it. None is answered
// here: a burst that the lanes may share unevenly, then one batch at a time, each of
// which must reach the ingest whichever lane was full.
TEST(NetflowCollectorTest, EveryBatchWithinTheLimitGoesOutWhileNoneIsAnswered) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  SilentIngestScene scene;
  auto& [server, log, collector] = scene;
  ASSERT_TRUE(collector.listening());
  constexpr std::size_t kFlowsPerDatagram = 20;
  std::uint16_t first = 0;
  auto send_batches = [&](std::size_t batches) {
    for (std::size_t d = 0; d < batches * kMaxBatchFlows / kFlowsPerDatagram; ++d) {
      test::send_datagram("127.0.0.1", "127.0.0.1", kPort, numbered_v5(kFlowsPerDatagram, first));
      first = static_cast<std::uint16_t>(first + kFlowsPerDatagram);
    }
  };
  constexpr std::size_t kBurst = kMaxFlowBatchesOut / 2;
  send_batches(kBurst);
  ASSERT_TRUE(test::wait_for_requests(server, kBurst, 10s));
  for (std::size_t out = kBurst; out < kMaxFlowBatchesOut; ++out) {
    send_batches(1);
    ASSERT_TRUE(test::wait_for_requests(server, out + 1, 5s)) << "batch " << out + 1 << " stayed behind";
  }
  EXPECT_FALSE(log.contains(LogLevel::warn, "NetFlow batch gönderilemedi"));
  EXPECT_EQ(collector.stop(SIGINT), 0);
}

// Whatever the ingest answers after its headers, the batch was taken: a long body is
// no failure and no warning. An answer cut inside its headers is one.
TEST(NetflowCollectorTest, OnlyAnAnswerCutInsideItsHeadersIsAFailedPost) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TestHttpServer server([](const test::TestHttpRequest& request) {
    test::TestHttpResponse response;
    if (request.body.find("\"src_port\":10}") != std::string::npos) response.body = std::string(2 * 1024 * 1024, 'x');
    if (request.body.find("\"src_port\":20}") != std::string::npos) response.raw = "HTTP/1.1 200 OK\r\nContent-Le";
    return response;
  });
  LogCapture log;
  RunningNetflowCollector collector(config_for(server), CollectorTiming{50ms}, log);
  ASSERT_TRUE(collector.listening());
  send_and_settle("127.0.0.1", numbered_v5(1, 10));
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }, 10s, 10ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(log.contains(LogLevel::warn, "NetFlow batch gönderilemedi"));
  send_and_settle("127.0.0.1", numbered_v5(1, 20));
  ASSERT_TRUE(log.wait_for("NetFlow batch gönderilemedi: ", 10s));
  EXPECT_TRUE(log.contains(LogLevel::warn, "ended inside its headers"));
  EXPECT_EQ(collector.stop(SIGINT), 0);
}

// Flows that arrive while the flush tick fires are all forwarded: 20,000 numbered
// flows at 2,000 a second across a hundred ticks arrive once each, each batch in the
// order its flows came.
TEST(NetflowCollectorTest, FlowsAtASteadyRateAcrossManyTicksArriveOnce) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  constexpr int kFlows = 20000;
  constexpr int kPerDatagram = 20;
  Scene scene({}, CollectorTiming{100ms});
  ASSERT_TRUE(scene.collector.listening());
  const auto start = std::chrono::steady_clock::now();
  for (int d = 0; d < kFlows / kPerDatagram; ++d) {
    test::send_datagram("127.0.0.1", "127.0.0.1", kPort,
                        numbered_v5(kPerDatagram, static_cast<std::uint16_t>(d * kPerDatagram)));
    std::this_thread::sleep_until(start + std::chrono::microseconds((d + 1) * 1000000LL * kPerDatagram / 2000));
  }
  ASSERT_TRUE(test::eventually(
      [&] {
        std::size_t flows = 0;
        for (const auto& batch : scene.batches()) flows += batch.flows.size();
        return flows >= kFlows;
      },
      20s, 50ms));
  EXPECT_EQ(scene.collector.stop(SIGTERM), 0);
  std::vector<int> seen(kFlows, 0);
  for (const auto& batch : scene.batches()) {
    auto ports = source_ports(batch);
    EXPECT_TRUE(std::ranges::is_sorted(ports));
    for (auto port : ports) ++seen[port];
  }
  EXPECT_EQ(std::ranges::count(seen, 1), kFlows);
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
