// IP blocks under a temporary system root with a recording fake `pfctl` that keeps
// its table in a file: the anchor, the table commands, the timed-block records, their
// eviction and expiry, and records that still match the table after threads block,
// unblock and expire at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions/timed_ip_blocks.hpp"
#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "support/fake_pfctl.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

const std::string kAnchorLoadCall = "[-a][tarvexo_blocked][-f][/etc/pf.anchors/tarvexo_blocked]";

std::string table_call(std::string_view operation, std::string_view address) {
  return "[-a][tarvexo_blocked][-t][tarvexo_blocked][-T][" + std::string(operation) + "][" + std::string(address) +
         "]";
}

json::Value ip_payload(std::string_view address) { return json::Value{{"ip", address}}; }

class TimedIpBlocks : public ::testing::Test {
 protected:
  TimedIpBlocks() {
    env_.set("HOME", home_.path().string()).set("TARVEXO_CONFIG_DIR", (home_ / "config").string());
    test::write_text_file(root_.path() / "etc/pf.conf", "");
    fs::create_directories(root_.path() / "etc/pf.anchors");
  }

  fs::path list() const { return home_ / "config" / kActiveBlocksFileName; }
  ActiveBlocks records() const {
    if (!fs::exists(list())) return {};
    return parse_active_blocks(test::read_text_file(list())).value_or(ActiveBlocks{{"corrupt", 0}});
  }
  std::set<std::string> recorded_addresses() const {
    std::set<std::string> addresses;
    for (const auto& [address, expiry] : records()) addresses.insert(address);
    return addresses;
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::FakeCommandDir fakes_;
  test::FakePfctl pfctl_{fakes_};
  test::CleanDirectoryEnv env_;
};

TEST_F(TimedIpBlocks, BlockWritesTheAnchorAndAddsTheTrimmedAddress) {
  EXPECT_EQ(block_ip(ip_payload(" 203.0.113.9 ")), (ActionResult{true, "macOS pfctl güncellendi: 203.0.113.9 (add)"}));
  EXPECT_EQ(test::read_text_file(root_.path() / "etc/pf.anchors/tarvexo_blocked"),
            "table <tarvexo_blocked> persist\n"
            "block drop in quick from <tarvexo_blocked> to any\n"
            "block drop out quick from any to <tarvexo_blocked>\n");
  EXPECT_EQ(test::read_text_file(root_.path() / "etc/pf.conf"),
            "\nanchor \"tarvexo_blocked\"\nload anchor \"tarvexo_blocked\" from \"/etc/pf.anchors/tarvexo_blocked\"\n");
  EXPECT_EQ(pfctl_.calls(), (std::vector<std::string>{"[-f][/etc/pf.conf]", kAnchorLoadCall,
                                                      table_call("add", "203.0.113.9"), "[-e]"}));
  EXPECT_EQ(pfctl_.table(), std::set<std::string>{"203.0.113.9"});
  EXPECT_FALSE(fs::exists(list()));

  // An existing anchor file is left as it is.
  test::write_text_file(root_.path() / "etc/pf.anchors/tarvexo_blocked", "mine\n");
  EXPECT_EQ(unblock_ip(ip_payload("203.0.113.9")),
            (ActionResult{true, "macOS pfctl güncellendi: 203.0.113.9 (delete)"}));
  EXPECT_EQ(test::read_text_file(root_.path() / "etc/pf.anchors/tarvexo_blocked"), "mine\n");
  EXPECT_TRUE(pfctl_.table().empty());
}

TEST_F(TimedIpBlocks, UnblockableAddressesRunNothing) {
  const std::vector<Payload> payloads = {
      ip_payload("127.0.0.1"), ip_payload("127.9.9.9"), ip_payload("0.0.0.0"), ip_payload("::"),
      ip_payload("::1"),       ip_payload("239.1.1.1"), ip_payload("ff02::1"), ip_payload(""),
      ip_payload("host.example"), ip_payload("10.0.0.1/8"), ip_payload("[2001:db8::1]"),
      json::Value{{"ip", 167772161}}, json::Value::object(), std::nullopt};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload ? payload->dump() : "none");
    EXPECT_EQ(block_ip(payload), (ActionResult{false, std::string(kInvalidBlockAddressText)}));
    EXPECT_EQ(unblock_ip(payload), (ActionResult{false, std::string(kInvalidBlockAddressText)}));
  }
  EXPECT_TRUE(pfctl_.calls().empty());
  EXPECT_FALSE(fs::exists(root_.path() / "etc/pf.anchors/tarvexo_blocked"));
}

TEST(BlockTtl, FromPayload) {
  const std::vector<std::pair<json::Value, std::optional<std::uint64_t>>> cases = {
      {json::Value{{"ttl_secs", 59}}, std::nullopt},
      {json::Value{{"ttl_secs", 60}}, 60},
      {json::Value{{"ttl_secs", 1000000}}, 1000000},
      {json::Value{{"ttl_seconds", 600}}, 600},
      {json::Value{{"ttl_secs", "600"}, {"ttl_seconds", 600}}, std::nullopt},
      {json::Value{{"ttl_secs", 30}, {"ttl_seconds", 600}}, std::nullopt},
      {json::Value{{"ttl_secs", -60}}, std::nullopt},
      {json::Value{{"ttl_secs", 60.5}}, std::nullopt},
      {json::Value::object(), std::nullopt},
  };
  for (const auto& [payload, ttl] : cases) EXPECT_EQ(block_ttl_from_payload(payload), ttl) << payload.dump();
}

TEST_F(TimedIpBlocks, TimedBlocksAreRecordedCapped) {
  struct Case {
    json::Value ttl;
    std::optional<std::uint64_t> recorded;
  };
  const std::vector<Case> cases = {{59, std::nullopt}, {60, 60}, {1000000, kMaxBlockTtlSecs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.dump());
    fs::remove(list());
    const auto before = static_cast<std::uint64_t>(unix_time_now_secs());
    ASSERT_TRUE(block_ip(json::Value{{"ip", "203.0.113.9"}, {"ttl_secs", c.ttl}}).ok);
    const auto after = static_cast<std::uint64_t>(unix_time_now_secs());
    const ActiveBlocks stored = records();
    if (!c.recorded) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GE(stored.at("203.0.113.9"), before + *c.recorded);
    EXPECT_LE(stored.at("203.0.113.9"), after + *c.recorded);
  }
}

TEST_F(TimedIpBlocks, PermanentBlockAndUnblockDropTheRecord) {
  add_active_block(list(), "203.0.113.9", 600, 1000);
  add_active_block(list(), "203.0.113.8", 600, 1000);
  ASSERT_TRUE(block_ip(ip_payload("203.0.113.9")).ok);
  EXPECT_EQ(records(), (ActiveBlocks{{"203.0.113.8", 1600}}));

  // No record: succeeds and writes nothing.
  test::write_text_file(list(), R"({"203.0.113.8":1600} )");
  ASSERT_TRUE(unblock_ip(ip_payload("198.51.100.1")).ok);
  EXPECT_EQ(test::read_text_file(list()), R"({"203.0.113.8":1600} )");
  ASSERT_TRUE(unblock_ip(ip_payload("203.0.113.8")).ok);
  EXPECT_EQ(test::read_text_file(list()), "{}");
  EXPECT_TRUE(test::names_containing(home_ / "config", "tmp.").empty());
}

TEST_F(TimedIpBlocks, FailedTableCommandChangesNoRecord) {
  add_active_block(list(), "203.0.113.9", 600, 1000);
  pfctl_.set_exit_status(1);
  EXPECT_EQ(block_ip(json::Value{{"ip", "203.0.113.8"}, {"ttl_secs", 600}}),
            (ActionResult{false, std::string(kBlockFailedText)}));
  EXPECT_EQ(unblock_ip(ip_payload("203.0.113.9")), (ActionResult{false, std::string(kBlockFailedText)}));
  EXPECT_EQ(records(), (ActiveBlocks{{"203.0.113.9", 1600}}));
}

TEST_F(TimedIpBlocks, WithoutPfConfNothingIsAddedButUnblockStillDeletes) {
  fs::remove(root_.path() / "etc/pf.conf");
  EXPECT_EQ(block_ip(ip_payload("203.0.113.9")), (ActionResult{false, std::string(kBlockFailedText)}));
  EXPECT_TRUE(pfctl_.calls().empty());
  EXPECT_TRUE(unblock_ip(ip_payload("203.0.113.9")).ok);
  EXPECT_EQ(pfctl_.calls(), (std::vector<std::string>{kAnchorLoadCall, table_call("delete", "203.0.113.9"), "[-e]"}));
}

TEST_F(TimedIpBlocks, EvictionLiftsTheEarliestBlock) {
  ActiveBlocks full;
  for (int i = 0; i < 256; ++i) full["10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100)] = 5000 + i;
  // Two share the earliest time: the address that sorts first goes.
  full["10.0.0.9"] = 100;
  full["10.0.0.10"] = 100;
  test::write_text_file(list(), json::dump_compact(json::Value(full)));
  ASSERT_EQ(records().size(), 256u);

  add_active_block(list(), "10.0.0.20", 7200, 1000);  // already listed: only its expiry changes
  EXPECT_EQ(records().size(), 256u);
  EXPECT_EQ(records().at("10.0.0.20"), 8200u);
  EXPECT_TRUE(pfctl_.calls().empty());

  add_active_block(list(), " 198.51.100.7 ", 60, 1000);
  const ActiveBlocks after = records();
  EXPECT_EQ(after.size(), 256u);
  EXPECT_FALSE(after.contains("10.0.0.10"));
  EXPECT_EQ(after.at("10.0.0.9"), 100u);
  EXPECT_EQ(after.at("198.51.100.7"), 1060u);
  EXPECT_EQ(pfctl_.calls(), std::vector<std::string>{table_call("delete", "10.0.0.10")});
}

TEST_F(TimedIpBlocks, RecordsRefuseBadInputAndSaturate) {
  add_active_block(list(), "127.0.0.1", 600, 1000);
  add_active_block(list(), "203.0.113.9", 59, 1000);
  EXPECT_FALSE(fs::exists(list()));
  add_active_block(list(), "203.0.113.9", 600, UINT64_MAX - 10);
  EXPECT_EQ(records().at("203.0.113.9"), UINT64_MAX);

  // A corrupt list reads as empty and is replaced by the next record alone.
  test::write_text_file(list(), R"({"203.0.113.9":"soon"})");
  add_active_block(list(), "203.0.113.8", 60, 1000);
  EXPECT_EQ(test::read_text_file(list()), R"({"203.0.113.8":1060})");
}

TEST_F(TimedIpBlocks, ExpiryLiftsDueBlocksAndKeepsFailedOnes) {
  // No list: nothing runs and no file appears.
  expire_timed_ip_blocks_at(list(), 2000);
  EXPECT_FALSE(fs::exists(list()));
  EXPECT_TRUE(pfctl_.calls().empty());

  test::write_text_file(list(), R"({"203.0.113.1":2000,"203.0.113.2":2001,"203.0.113.3":1999,"localhost":5})");
  expire_timed_ip_blocks_at(list(), 0);
  EXPECT_TRUE(pfctl_.calls().empty());

  pfctl_.set_exit_status(1);
  expire_timed_ip_blocks_at(list(), 2000);
  EXPECT_EQ(records(), (ActiveBlocks{{"203.0.113.1", 2000}, {"203.0.113.2", 2001}, {"203.0.113.3", 1999}}));

  pfctl_.set_exit_status(0);
  expire_timed_ip_blocks_at(list(), 2000);
  EXPECT_EQ(records(), (ActiveBlocks{{"203.0.113.2", 2001}}));
  const auto calls = pfctl_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), table_call("delete", "203.0.113.1")), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), table_call("delete", "203.0.113.3")), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), table_call("delete", "203.0.113.2")), calls.end());
}

TEST_F(TimedIpBlocks, ConcurrentBlocksUnblocksAndExpiryKeepRecordsWithTheTable) {
  const std::vector<std::string> addresses = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "2001:db8::4"};
  const auto late = static_cast<std::uint64_t>(unix_time_now_secs()) + 61;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string& address = addresses[(t + i) % addresses.size()];
        if ((t + i) % 3 == 2) {
          (void)unblock_ip(ip_payload(address));
        } else {
          (void)block_ip(json::Value{{"ip", address}, {"ttl_secs", 60}});
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 4; ++i) expire_timed_ip_blocks_at(list(), late);
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recorded_addresses(), pfctl_.table());

  expire_timed_ip_blocks_at(list(), late + 3600);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(pfctl_.table().empty());
}

TEST_F(TimedIpBlocks, AtomicWriteLeavesOnlyTheTarget) {
  ASSERT_TRUE(write_file_atomically(home_ / "deep/dir/file.json", "{}"));
  EXPECT_EQ(test::read_text_file(home_ / "deep/dir/file.json"), "{}");
  EXPECT_TRUE(test::names_containing(home_ / "deep/dir", "tmp.").empty());
  fs::create_directories(home_ / "deep/dir/taken/x");
  EXPECT_FALSE(write_file_atomically(home_ / "deep/dir/taken", "{}"));
  EXPECT_TRUE(test::names_containing(home_ / "deep/dir", "tmp.").empty());
}

}  // namespace
}  // namespace tarvexo::actions
