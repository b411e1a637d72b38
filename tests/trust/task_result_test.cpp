// The task result: its body, the cut of its output and its one post.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/runtime.hpp"
#include "trust/task_result.hpp"
#include "support/fake_portal.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::trust {
namespace {

using namespace std::chrono_literals;

TEST(TaskResult, TheAddressIsTheBaseFollowedByThePathAsItStands) {
  EXPECT_EQ(trust::task_result_url("https://portal.example"), "https://portal.example/api/v1/enroll/task-result");
  EXPECT_EQ(trust::task_result_url("https://portal.example/"), "https://portal.example//api/v1/enroll/task-result");
}

TEST(TaskResult, BuildCopiesThePostingDetailsAndSortsTheBody) {
  trust::ResultPosting posting{nullptr, "https://p/api/v1/enroll/task-result", "KEY", "123", nullptr};
  trust::SignedPost post = trust::build_task_result(posting, true, "bitti", 18446744073709551615u);
  EXPECT_EQ(post.url, posting.task_result_url);
  EXPECT_EQ(post.enroll_key, "KEY");
  EXPECT_EQ(post.device_id, "123");
  EXPECT_EQ(json::dump_compact(post.body),
            R"({"device_id":"123","key":"KEY","ok":true,"output":"bitti","task_id":18446744073709551615})");
}

TEST(TaskResult, OutputsAreCutByScalarValues) {
  struct Case {
    std::string input;
    std::string expected;
  };
  std::string four_thousand_turkish;
  for (int i = 0; i < 4000; ++i) four_thousand_turkish += "ğ";
  const Case cases[] = {
      {"kısa", "kısa"},
      {std::string(10000, 'x'), std::string(4000, 'x')},
      {four_thousand_turkish, four_thousand_turkish},
      {four_thousand_turkish + "z", four_thousand_turkish},
      // Bytes that are not UTF-8 are replaced, never cut in the middle.
      {std::string("a\xff") + "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trust::cut_task_output(c.input), c.expected);
}

TEST(TaskResult, PostIsSentOnceAndItsAnswerIgnored) {
  test::FakePortal portal;
  portal.set_default(std::string(trust::kTaskResultPath), test::TestHttpResponse{503, {}, "busy"});
  auto key = test::test_host_key();
  trust::ResultPosting posting{portal.client(), portal.url(trust::kTaskResultPath), "ABCDEFGHJKLMNPQRSTUV",
                        "123456789", key};
  Runtime runtime;
  auto done = runtime.run_until_complete(trust::post_task_result(posting, false, std::string(5000, 'y'), 7), 30s);
  ASSERT_TRUE(done) << done.error().message;
  auto requests = portal.requests_to(trust::kTaskResultPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].check.ok) << requests[0].check.problem;
  EXPECT_TRUE(requests[0].check.is_signed);
  EXPECT_EQ((*requests[0].json)["output"].get<std::string>().size(), 4000u);
  EXPECT_EQ((*requests[0].json)["task_id"], 7);
}

TEST(TaskResult, APortalThatCannotBeReachedEndsThePostQuietly) {
  trust::ResultPosting posting;
  {
    test::FakePortal gone(test::FakePortal::Transport::http);
    posting = trust::ResultPosting{gone.client(2s), gone.url(trust::kTaskResultPath), "K", "1", nullptr};
  }
  Runtime runtime;
  auto done = runtime.run_until_complete(trust::post_task_result(posting, true, "x", 1), 30s);
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace tarvexo::trust
