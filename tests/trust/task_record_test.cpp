#include "trust/task_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "foundation/encoding.hpp"
#include "support/signed_records.hpp"

namespace tarvexo::trust {
namespace {

constexpr std::string_view kDevice = "123456789";
constexpr std::int64_t kRecordNow = 1'700'000'000;

// A fixed key, a fixed task and the signature Ed25519 gives for them (cross-checked
// with `openssl pkeyutl -sign -rawin`): any change to the canonical text or to the
// signing breaks this vector.
constexpr std::string_view kWorkedSignature =
    "LdRPlhF00pp615WcmVWz1iU7QaR0aWCN9cE227W7luVq2bMzEnG3UuejrZSZa5ZFN5jmcQIqaXyYVqU9Ar82AQ==";

TEST(TaskSignature, WorkedVector) {
  const std::string text =
      trust::task_canonical_text(kDevice, 42, "collect_inventory", 1'700'000'600, R"({"full":true})");
  EXPECT_EQ(text, R"(tarvexo-task-v1|123456789|42|collect_inventory|1700000600|{"full":true})");
  EXPECT_EQ(base64_encode(test::public_key_of(test::test_task_seed()), Base64Padding::required),
            "KIzzKZqhayDyumppU/I+g61dLt6vDJacfmA2iEd0iGw=");
  EXPECT_EQ(test::sign_with_task_key(text), kWorkedSignature);

  trust::EnrollTask task;
  task.id = 42;
  task.kind = "collect_inventory";
  task.payload_json = R"({"full":true})";
  task.exp = 1'700'000'600;
  task.sig = std::string(kWorkedSignature);
  auto payload = trust::verify_task_signature(test::public_key_of(test::test_task_seed()), kDevice, task,
                                       kRecordNow);
  ASSERT_TRUE(payload) << payload.error().message;
  ASSERT_TRUE(payload->has_value());
  EXPECT_EQ(**payload, json::Value({{"full", true}}));
}

TEST(TaskSignature, CanonicalTextWritesNumbersPlainly) {
  EXPECT_EQ(trust::task_canonical_text("d", 0, "k", -5, ""), "tarvexo-task-v1|d|0|k|-5|");
  EXPECT_EQ(trust::task_canonical_text("d", std::numeric_limits<std::uint64_t>::max(), "k",
                                std::numeric_limits<std::int64_t>::min(), "[]"),
            "tarvexo-task-v1|d|18446744073709551615|k|-9223372036854775808|[]");
}

// Each mutation of a good task trips exactly one step of the check.
TEST(TaskSignature, RefusalLadderInOrder) {
  const Ed25519PublicKey good_key = test::public_key_of(test::test_task_seed());
  Ed25519PublicKey not_a_point{};
  not_a_point.fill(0xFF);
  Ed25519PublicKey small_order{};
  small_order[0] = 1;  // the neutral element

  struct Case {
    const char* name;
    std::function<void(trust::EnrollTask&, Ed25519PublicKey&)> mutate;
    std::string_view refusal;
  };
  auto resign = [](trust::EnrollTask& task) { test::sign_task(task, kDevice); };
  const Case cases[] = {
      {"no payload_json", [](trust::EnrollTask& t, auto&) { t.payload_json.reset(); }, trust::kTaskUnsigned},
      {"no exp", [](trust::EnrollTask& t, auto&) { t.exp.reset(); }, trust::kTaskUnsigned},
      {"no sig", [](trust::EnrollTask& t, auto&) { t.sig.reset(); }, trust::kTaskUnsigned},
      {"expired 301 s ago",
       [&](trust::EnrollTask& t, auto&) { t.exp = kRecordNow - 301; resign(t); }, trust::kTaskExpired},
      {"expired and unsigned signature text",
       [](trust::EnrollTask& t, auto&) { t.exp = kRecordNow - 301; t.sig = "?"; }, trust::kTaskExpired},
      {"expiry one second too far ahead",
       [&](trust::EnrollTask& t, auto&) { t.exp = kRecordNow + 86701; resign(t); }, trust::kTaskLifetimeInvalid},
      {"expiry at the largest value",
       [](trust::EnrollTask& t, auto&) { t.exp = std::numeric_limits<std::int64_t>::max(); },
       trust::kTaskLifetimeInvalid},
      {"key not a point", [&](trust::EnrollTask&, Ed25519PublicKey& k) { k = not_a_point; },
       trust::kTaskKeyInvalid},
      {"key of small order", [&](trust::EnrollTask&, Ed25519PublicKey& k) { k = small_order; },
       trust::kTaskKeyInvalid},
      {"signature not Base64", [](trust::EnrollTask& t, auto&) { t.sig = "not base64!"; },
       trust::kTaskSignatureUndecodable},
      {"signature with a trailing newline", [](trust::EnrollTask& t, auto&) { *t.sig += "\n"; },
       trust::kTaskSignatureUndecodable},
      {"signature without its padding", [](trust::EnrollTask& t, auto&) { t.sig->pop_back(); },
       trust::kTaskSignatureUndecodable},
      {"signature in the URL-safe alphabet",
       [](trust::EnrollTask& t, auto&) { t.sig = std::string(86, '_') + "=="; },
       trust::kTaskSignatureUndecodable},
      {"signature of 63 bytes",
       [](trust::EnrollTask& t, auto&) {
         t.sig = base64_encode(Bytes(63, 7), Base64Padding::required);
       },
       trust::kTaskSignatureMalformed},
      {"signature of 65 bytes",
       [](trust::EnrollTask& t, auto&) {
         t.sig = base64_encode(Bytes(65, 7), Base64Padding::required);
       },
       trust::kTaskSignatureMalformed},
      {"signed for another device",
       [](trust::EnrollTask& t, auto&) { test::sign_task(t, "987654321"); }, trust::kTaskSignatureMismatch},
      {"kind changed after signing", [](trust::EnrollTask& t, auto&) { t.kind = "reboot"; },
       trust::kTaskSignatureMismatch},
      {"id changed after signing", [](trust::EnrollTask& t, auto&) { t.id += 1; },
       trust::kTaskSignatureMismatch},
      {"payload re-serialised after signing",
       [](trust::EnrollTask& t, auto&) { t.payload_json = R"({"path": "/tmp"})"; },
       trust::kTaskSignatureMismatch},
      {"signed by another key",
       [](trust::EnrollTask& t, auto&) { test::sign_task(t, kDevice, test::test_seed("other")); },
       trust::kTaskSignatureMismatch},
      {"payload followed by other text",
       [&](trust::EnrollTask& t, auto&) { t.payload_json = R"({"path":"/tmp"} x)"; resign(t); },
       trust::kTaskPayloadUnreadable},
      {"payload with a byte-order mark",
       [&](trust::EnrollTask& t, auto&) { t.payload_json = "\xEF\xBB\xBF{}"; resign(t); },
       trust::kTaskPayloadUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust::EnrollTask task = test::signed_task(kDevice, 7, "list_files", R"({"path":"/tmp"})", kRecordNow + 60);
    Ed25519PublicKey key = good_key;
    c.mutate(task, key);
    auto result = trust::verify_task_signature(key, kDevice, task, kRecordNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.refusal);
  }
}

TEST(TaskSignature, ExpiryWindowBoundsAreInclusive) {
  const Ed25519PublicKey key = test::public_key_of(test::test_task_seed());
  for (std::int64_t exp : {kRecordNow - 300, kRecordNow, kRecordNow + 86700}) {
    SCOPED_TRACE(exp);
    auto task = test::signed_task(kDevice, 1, "k", "[1]", exp);
    EXPECT_TRUE(trust::verify_task_signature(key, kDevice, task, kRecordNow));
  }
}

TEST(TaskSignature, ExpiryAdditionSaturatesNearTheLargestTime) {
  const Ed25519PublicKey key = test::public_key_of(test::test_task_seed());
  const std::int64_t late = std::numeric_limits<std::int64_t>::max() - 10;
  auto task = test::signed_task(kDevice, 1, "k", "[]", std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(trust::verify_task_signature(key, kDevice, task, late));
}

TEST(TaskSignature, PayloadForms) {
  const Ed25519PublicKey key = test::public_key_of(test::test_task_seed());
  struct Case {
    const char* payload_json;
    std::optional<json::Value> expected;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {" \t{}\r\n", std::nullopt},
      {"null", json::Value(nullptr)},
      {"  {\"a\":1}  ", json::Value({{"a", 1}})},
      {"[]", json::Value::array()},
      {"\"text\"", json::Value("text")},
      {"12", json::Value(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload_json);
    auto task = test::signed_task(kDevice, 3, "k", c.payload_json, kRecordNow);
    auto payload = trust::verify_task_signature(key, kDevice, task, kRecordNow);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, c.expected);
  }
}

TEST(TaskSignature, UnsignedPayloadCopyPlaysNoPart) {
  const Ed25519PublicKey key = test::public_key_of(test::test_task_seed());
  auto task = test::signed_task(kDevice, 3, "k", R"({"a":1})", kRecordNow);
  task.payload = json::Value({{"a", 2}});
  auto payload = trust::verify_task_signature(key, kDevice, task, kRecordNow);
  ASSERT_TRUE(payload);
  EXPECT_EQ(**payload, json::Value({{"a", 1}}));
}

TEST(TaskRecord, ReadsObjectAndArrayForms) {
  auto task = json::parse_as<trust::EnrollTask>(
      R"({"kid":"t1","sig":"s","exp":-3,"payload_json":"{}","payload":{"x":[1]},)"
      R"("kind":"reboot","id":18446744073709551615,"extra":{"deep":[null]}})");
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(task->id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(task->kind, "reboot");
  EXPECT_EQ(task->exp, -3);
  EXPECT_EQ(task->kid, "t1");
  EXPECT_TRUE(task->payload);

  auto nulls = json::parse_as<trust::EnrollTask>(
      R"({"id":1,"kind":"k","payload":null,"payload_json":null,"exp":null,"sig":null,"kid":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->payload || nulls->payload_json || nulls->exp || nulls->sig || nulls->kid);

  auto seven = json::parse_as<trust::EnrollTask>(R"([5,"k",null,"{}",10,"sig","t1"])");
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_EQ(seven->exp, 10);
  EXPECT_EQ(seven->kid, "t1");
}

TEST(TaskRecord, TwoElementArrayIsReadableButUnsigned) {
  auto task = json::parse_as<trust::EnrollTask>(R"([5,"collect_inventory"])");
  ASSERT_TRUE(task) << task.error().message;
  auto result =
      trust::verify_task_signature(test::public_key_of(test::test_task_seed()), kDevice, *task, kRecordNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, trust::kTaskUnsigned);
}

TEST(TaskRecord, Refusals) {
  const char* cases[] = {
      R"({"id":1,"kind":"k","id":1})",
      R"({"kind":"k"})",
      R"({"id":1})",
      R"({"id":"1","kind":"k"})",
      R"({"id":1.0,"kind":"k"})",
      R"({"id":-1,"kind":"k"})",
      R"({"id":18446744073709551616,"kind":"k"})",
      R"({"id":1,"kind":5})",
      R"({"id":1,"kind":"k","exp":1e3})",
      R"({"id":1,"kind":"k","exp":9223372036854775808})",
      R"({"id":1,"kind":"k","sig":7})",
      R"([1])",
      R"([1,"k",null,"{}",10,"sig","t1","eighth"])",
      R"("task")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::parse_as<trust::EnrollTask>(text));
  }
}

TEST(TaskRecord, WritesSignedFieldsAndLeavesAbsentOnesOut) {
  trust::EnrollTask task;
  task.id = 9;
  task.kind = "k";
  task.exp = 5;
  EXPECT_EQ(json::write_compact(task), R"({"id":9,"kind":"k","exp":5})");
}

TEST(RelayUrl, Table) {
  struct Case {
    const char* portal;
    const char* relay;
    bool valid;
  };
  const Case cases[] = {
      {"https://portal.example", "wss://relay.example/ws/pty?token=abc", true},
      {"https://portal.example", "wss://relay.example/ws/pty", true},
      {"https://portal.example", "ws://relay.example/ws/pty?token=abc", false},
      {"https://portal.example", "wss://relay.example/ws/pty/more", false},
      {"https://portal.example", "WSS://relay.example/ws/pty", false},
      {"https://portal.example", "  wss://relay.example/ws/pty\n", true},
      {"https://portal.example", "wss://relay.example/ws/ pty", false},
      {"https://portal.example", "wss://relay.example/ws/\tpty", false},
      {"https://portal.example", "wss://relay.\xC2\xA0" "example/ws/pty", false},  // NBSP
      {"https://portal.example", "wss://relay.\xC2\x85" "example/ws/pty", false},  // NEL
      {"https://portal.example", "wss://relay.\xC2\x9F" "example/ws/pty", false},  // C1
      {"https://portal.example", "wss://relay.\x7F" "example/ws/pty", false},
      {"https://portal.example", "wss://relay.\xE2\x80\xA8" "example/ws/pty", false},  // LS
      {"https://portal.example", "wss://rélay.example/ws/pty", true},
      {"https://portal.example", "wss://relay.example/ws/pty#frag", false},
      {"https://portal.example", "wss://relay.example/other?x=/ws/pty", false},
      {"https://portal.example", "", false},
      {"https://portal.example", " \t ", false},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/pty", true},
      {"  http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/pty", true},
      {"http://127.0.0.1:8080", "wss://relay.example/ws/pty", true},
      {"HTTP://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/pty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.portal) + " " + c.relay);
    EXPECT_EQ(trust::is_valid_relay_url(c.portal, c.relay), c.valid);
  }
}

}  // namespace
}  // namespace tarvexo::trust
