#include "portal/check_in.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/agent_log.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "portal/session_stop.hpp"
#include "host/portal_contact.hpp"

namespace tarvexo::portal {
namespace {

constexpr std::string_view kRetryAfterHeader = "Retry-After";

bool is_header_value_byte(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

std::optional<std::uint64_t> read_delay_seconds(std::string_view value) {
  if (!std::ranges::all_of(value, is_header_value_byte)) return std::nullopt;
  return parse_unsigned_decimal<std::uint64_t>(trim_ascii(value));
}

CheckInVerdict verdict(CheckInOutcome::Kind kind, std::optional<std::string> log_line) {
  CheckInVerdict out;
  out.outcome.kind = kind;
  out.log_line = std::move(log_line);
  return out;
}

// A body that is empty (a 204, say) is the empty reply without comment; one that
// cannot be read or is not a reply loses the portal's instructions, which is worth
// a line.
CheckInVerdict accepted_verdict(const AnswerBody& body) {
  CheckInVerdict out = verdict(CheckInOutcome::Kind::accepted, std::nullopt);
  out.reached_portal = true;
  if (!body) {
    out.log_line = "portal reply unreadable: " + body.error().message;
    return out;
  }
  if (trim_ascii(*body).empty()) return out;
  auto reply = read_enroll_reply(*body);
  if (!reply) {
    // The reason stays generic: the reader's message may quote the body, which can
    // carry secrets of the policy.
    out.log_line = "portal reply unreadable: not a check-in reply";
    return out;
  }
  out.outcome.reply = std::move(*reply);
  return out;
}

// What the client hands over of a 2xx body. The sink only ever sees a 2xx answer and
// hears of it as soon as its headers are in, so having been called at all tells that
// the portal accepted the report even when no byte of the body then arrives.
struct ReplyCollector {
  bool answered_2xx = false;
  std::string body;
};

HttpBodySink collect_reply(std::shared_ptr<ReplyCollector> collector) {
  return [collector](std::span<const std::uint8_t> bytes) -> Result<void> {
    collector->answered_2xx = true;
    if (bytes.size() > kMaxCheckInReplyBytes - collector->body.size()) {
      return fail("response body exceeds " + std::to_string(kMaxCheckInReplyBytes) + " bytes");
    }
    collector->body.append(as_text(bytes));
    return {};
  };
}

CheckInVerdict judge_sent_check_in(const Result<HttpResponse>& response,
                                   ReplyCollector& collector) {
  if (response) {
    return judge_check_in_answer(response->status, response->headers,
                                 AnswerBody(std::move(collector.body)));
  }
  if (collector.answered_2xx) return judge_check_in_answer(200, {}, fail(response.error()));
  return judge_transport_error(response.error().message);
}

}  // namespace

Result<EnrollReply> read_enroll_reply(std::string_view body) {
  return json::parse_object_as<EnrollReply>(body);
}

std::chrono::seconds rate_limit_delay(const HttpHeaders& headers) {
  const std::string* value = find_header(headers, kRetryAfterHeader);
  if (value == nullptr) return kDefaultRateLimitDelay;
  auto seconds = read_delay_seconds(*value);
  if (!seconds) return kDefaultRateLimitDelay;
  const auto low = static_cast<std::uint64_t>(kMinRateLimitDelay.count());
  const auto high = static_cast<std::uint64_t>(kMaxRateLimitDelay.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(*seconds, low, high)));
}

CheckInVerdict judge_check_in_answer(int status, const HttpHeaders& headers,
                                     const AnswerBody& body) {
  using Kind = CheckInOutcome::Kind;
  if (is_success_status(status)) return accepted_verdict(body);
  if (status == 409) return verdict(Kind::refused, "portal refused: device limit reached");
  if (status == 429) {
    CheckInVerdict out = verdict(Kind::retry, std::nullopt);
    out.wait = rate_limit_delay(headers);
    out.log_line =
        "portal rate-limited (429), retrying in " + std::to_string(out.wait.count()) + "s";
    return out;
  }
  if (status >= 400 && status <= 499 && status != 408 && status != 425) {
    return verdict(Kind::refused, "portal refused (" + status_with_reason(status) + ")");
  }
  return verdict(Kind::retry, "portal answered " + status_with_reason(status));
}

CheckInVerdict judge_transport_error(std::string_view error) {
  return verdict(CheckInOutcome::Kind::retry, "portal unreachable: " + std::string(error));
}

void record_check_in_verdict(const CheckInVerdict& verdict) {
  if (verdict.reached_portal) mark_portal_reachable();
  if (verdict.log_line) append_agent_log(agent_log_tag::enroll, *verdict.log_line);
}

boost::asio::awaitable<CheckInOutcome> portal_check_in(SharedHttpClient client, std::string url,
                                                       json::Value report,
                                                       std::string enroll_key,
                                                       std::string device_id,
                                                       std::shared_ptr<const HostKey> host_key) {
  auto collector = std::make_shared<ReplyCollector>();
  trust::SignedPost post{std::move(report),     std::move(client),    std::move(url),
                  std::move(enroll_key), std::move(device_id), std::move(host_key)};
  HttpBodySink sink = collect_reply(collector);
  const auto response = co_await trust::build_signed_post(std::move(post), std::move(sink));
  CheckInVerdict verdict = judge_sent_check_in(response, *collector);
  CheckInOutcome outcome = std::move(verdict.outcome);
  const std::chrono::seconds wait = verdict.wait;
  // The log line is a file write: it goes to the pool, never onto a worker.
  auto record = [verdict = std::move(verdict)] { record_check_in_verdict(verdict); };
  // A pool that no longer runs jobs only loses the line.
  (void)co_await run_blocking(std::move(record));
  // A cancelled caller does not sit out a rate limit: it wants to stop.
  const bool cancelled = co_await session_cancelled();
  if (wait.count() > 0 && !cancelled) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return outcome;
}

}  // namespace tarvexo::portal
