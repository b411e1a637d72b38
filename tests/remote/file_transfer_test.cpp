// The transfer runner of this build: it waits for a transfer slot, posts exactly one
// failed result with the matching text and gives the slot back.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/runtime.hpp"
#include "remote/file_transfer.hpp"
#include "support/fake_portal.hpp"

namespace tarvexo::remote {
namespace {

using namespace std::chrono_literals;

TEST(FileTransfer, PostsOneFailedResultAndFreesItsSlot) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  auto slots = portal::TaskSlots::create(portal::kFileTransferSlots);
  portal::ResultPosting posting{portal.client(), portal.url(portal::kTaskResultPath), "K", "1", nullptr};
  struct Case {
    bool download;
    std::optional<json::Value> payload;
    std::string expected;
  };
  const Case cases[] = {
      {true, std::nullopt, "İndirme yükü eksik."},
      {false, std::nullopt, "Yükleme yükü eksik."},
      {true, json::Value{{"path", "/tmp/a"}}, "Dosya transferi bu ajan sürümünde desteklenmiyor."},
  };
  Runtime runtime;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    FileTransferTask task{posting, portal.base_url(), c.payload, ++id, c.download, slots};
    ASSERT_TRUE(runtime.run_until_complete(run_file_transfer_task(std::move(task)), 30s));
    auto requests = portal.requests_to(portal::kTaskResultPath);
    ASSERT_EQ(requests.size(), id);
    EXPECT_EQ((*requests.back().json)["ok"], false);
    EXPECT_EQ((*requests.back().json)["output"], c.expected);
    EXPECT_EQ((*requests.back().json)["task_id"], id);
    EXPECT_EQ(slots->available(), portal::kFileTransferSlots);
  }
}

}  // namespace
}  // namespace tarvexo::remote
