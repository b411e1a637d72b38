#include "foundation/json.hpp"

#include <gtest/gtest.h>

namespace tarvexo::json {
namespace {

struct Inner {
  std::string name;
  bool on = false;
  static constexpr auto json_fields() {
    return std::tuple{required("name", &Inner::name), optional("on", &Inner::on)};
  }
};

struct Sample {
  std::uint64_t id = 0;
  std::string kind;
  std::uint16_t port = 161;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::int32_t delta = 0;
  double ratio = 0.5;
  Value extra;
  static constexpr auto json_fields() {
    return std::tuple{required("id", &Sample::id),       required("kind", &Sample::kind),
                      optional("port", &Sample::port),   optional("note", &Sample::note),
                      optional("items", &Sample::items), optional("delta", &Sample::delta),
                      optional("ratio", &Sample::ratio), optional("extra", &Sample::extra)};
  }
};

struct Event {
  std::string code;
  std::optional<std::uint32_t> pid;
  static constexpr auto json_fields() {
    return std::tuple{required("code", &Event::code), omit_absent("pid", &Event::pid)};
  }
};

TEST(JsonRecord, ReadsObjectWithDefaultsAndSkipsUnknownKeys) {
  auto s = parse_as<Sample>(R"({"kind":"k","id":7,"unknown":{"deep":[1,2,{"x":null}]}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id, 7u);
  EXPECT_EQ(s->kind, "k");
  EXPECT_EQ(s->port, 161);
  EXPECT_FALSE(s->note);
  EXPECT_DOUBLE_EQ(s->ratio, 0.5);
}

TEST(JsonRecord, ReadsArrayFormInDeclarationOrder) {
  auto s = parse_as<Sample>(R"([9,"kind",22,"n",[["a",true],{"name":"b"}]])");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id, 9u);
  EXPECT_EQ(s->port, 22);
  EXPECT_EQ(s->note, "n");
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_TRUE(s->items[0].on);
  EXPECT_EQ(s->items[1].name, "b");
  EXPECT_EQ(s->delta, 0);
}

TEST(JsonRecord, Refusals) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {R"({"id":1,"kind":"a","kind":"b"})", "duplicate key"},
      {R"({"id":1,"kind":"a","extra":{"x":1,"x":2}})", "duplicate key in a nested value"},
      {R"({"id":"1","kind":"a"})", "string for an unsigned integer"},
      {R"({"id":1.0,"kind":"a"})", "float for an unsigned integer"},
      {R"({"id":-1,"kind":"a"})", "negative for an unsigned integer"},
      {R"({"id":1,"kind":"a","port":65536})", "out of range for 16 bits"},
      {R"({"id":1,"kind":"a","delta":2147483648})", "out of range for signed 32 bits"},
      {R"({"id":18446744073709551616,"kind":"a"})", "beyond 64 bits"},
      {R"({"id":1,"kind":null})", "null for a required text"},
      {R"({"id":1,"kind":"a","port":null})", "null for a defaulted number"},
      {R"({"id":1})", "missing required field"},
      {R"({"id":1,"kind":"a"} x)", "trailing text"},
      {R"({"id":1,"kind":"a"},)", "trailing comma"},
      {R"([1])", "array missing a required value"},
      {R"([1,"a",1,null,[],0,0.5,null,"ninth"])", "array with too many values"},
      {R"("text")", "neither object nor array"},
      {R"({"id":1,"kind":"a","items":[{"on":true}]})", "nested record missing its required field"},
      {R"({"id":1,"kind":"a","ratio":"1"})", "string for a number"},
      {"{\"id\":1,\"kind\":\"\xff\"}", "invalid UTF-8"},
      {"", "empty text"},
      {"\xEF\xBB\xBF{\"id\":1,\"kind\":\"a\"}", "byte-order mark"},
      {"{\"id\":1,\"kind\":\"a\"}\f", "form feed after the document"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_as<Sample>(c.text)) << c.why;
  }
}

TEST(JsonRecord, AcceptsWhiteSpaceAfterTheDocumentAndNullForOptional) {
  auto s = parse_as<Sample>(" {\"id\":1,\"kind\":\"a\",\"note\":null,\"extra\":null} \n\t");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->note);
  EXPECT_TRUE(s->extra.is_null());
}

TEST(JsonRecord, FloatFieldAcceptsIntegersAndSignedAcceptsNegative) {
  auto s = parse_as<Sample>(R"({"id":1,"kind":"a","ratio":3,"delta":-5})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_DOUBLE_EQ(s->ratio, 3.0);
  EXPECT_EQ(s->delta, -5);
}

TEST(JsonRecord, DepthLimit) {
  std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deep_ok));
  std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = parse(too_deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit"), std::string::npos);
}

TEST(JsonRecord, WritesDeclarationOrderCompactAndPretty) {
  Sample s;
  s.id = 3;
  s.kind = "k";
  s.items = {{"a", true}};
  s.extra = Value::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(write_compact(s),
            R"({"id":3,"kind":"k","port":161,"note":null,"items":[{"name":"a","on":true}],)"
            R"("delta":0,"ratio":0.5,"extra":{"a":[true],"z":1}})");
  Inner inner{"x", false};
  EXPECT_EQ(write_pretty(inner), "{\n  \"name\": \"x\",\n  \"on\": false\n}");
}

TEST(JsonRecord, OmitsAbsentWhereDeclaredAndRoundTrips) {
  Event e{"c", std::nullopt};
  EXPECT_EQ(write_compact(e), R"({"code":"c"})");
  e.pid = 4;
  auto back = parse_as<Event>(write_compact(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4u);
  // A generic copy keeps keys sorted.
  EXPECT_EQ(dump_compact(to_json(e)), R"({"code":"c","pid":4})");
}

struct Reading {
  std::string probe;
  std::optional<float> temperature;
  std::vector<std::string> tags;
  static constexpr auto json_fields() {
    return std::tuple{required("probe", &Reading::probe),
                      omit_absent("temperature", &Reading::temperature),
                      omit_empty("tags", &Reading::tags)};
  }
};

TEST(JsonRecord, OmitsEmptyListsWhereDeclared) {
  Reading r{"p", std::nullopt, {}};
  EXPECT_EQ(write_compact(r), R"({"probe":"p"})");
  r.tags = {"a"};
  EXPECT_EQ(write_compact(r), R"({"probe":"p","tags":["a"]})");
  auto back = parse_as<Reading>(R"({"probe":"p"})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->tags.empty());
}

TEST(JsonRecord, SinglePrecisionIsWrittenWidenedAndRangeChecked) {
  Reading r{"p", 71.3f, {}};
  EXPECT_EQ(to_json(r)["temperature"].get<double>(), static_cast<double>(71.3f));
  auto back = parse_as<Reading>(R"({"probe":"p","temperature":-4})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->temperature, -4.0f);
  EXPECT_FALSE(parse_as<Reading>(R"({"probe":"p","temperature":1e300})"));
  EXPECT_FALSE(parse_as<Reading>(R"({"probe":"p","temperature":"warm"})"));
  // A value that is not finite has no JSON number: it goes out as null.
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(write_compact(r), R"({"probe":"p","temperature":null})");
}

TEST(JsonRecord, GenericValuesKeepTheWireNumberKinds) {
  auto v = parse(R"({"u":1,"i":-1,"f":1.5,"big":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(dump_compact(*v), R"({"big":18446744073709551615,"f":1.5,"i":-1,"u":1})");
}

TEST(JsonRecord, WriterReplacesInvalidUtf8InsteadOfThrowing) {
  Value v = std::string("a\xff");
  EXPECT_EQ(dump_compact(v), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tarvexo::json

namespace tarvexo::json {
namespace {

struct AppendInner {
  std::string text;
  std::uint8_t small = 0;
  static constexpr auto json_fields() {
    return std::tuple{required("text", &AppendInner::text), required("small", &AppendInner::small)};
  }
};

struct AppendOuter {
  std::optional<std::string> maybe;
  std::optional<std::int64_t> nothing;
  std::vector<std::string> none;
  std::vector<AppendInner> inner;
  bool flag = false;
  std::uint64_t big = 0;
  std::int32_t negative = 0;
  static constexpr auto json_fields() {
    return std::tuple{omit_absent("maybe", &AppendOuter::maybe), optional("nothing", &AppendOuter::nothing),
                      omit_empty("none", &AppendOuter::none), required("inner", &AppendOuter::inner),
                      required("flag", &AppendOuter::flag), required("big", &AppendOuter::big),
                      required("negative", &AppendOuter::negative)};
  }
};

// Keys that cannot be copied as they stand (a quotation mark, a reverse solidus, a
// control character, a byte outside ASCII) are escaped as the document writer does.
struct AppendOddKeys {
  std::optional<std::string> first;
  std::string quoted;
  std::uint8_t accented = 0;
  static constexpr auto json_fields() {
    return std::tuple{omit_absent("fir\\st", &AppendOddKeys::first), required("say \"hi\"\t", &AppendOddKeys::quoted),
                      required("\xc3\xa7", &AppendOddKeys::accented)};
  }
};

// The direct writer must give exactly what the document writer gives, escapes and
// replacement of broken UTF-8 included, whichever field is the first one written.
TEST(AppendCompact, WritesWhatWriteCompactWrites) {
  const std::vector<std::string> texts = {
      "",         "plain",          "quote \" and \\ backslash", "\b\f\n\r\t", std::string("nul\0x", 5),
      "\x01\x1f\x7f", "ünïcödé ✓ 𝄞", "broken \xff\xfe utf-8", "cut \xe2\x82",  "</script>"};
  for (const auto& text : texts) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, dump_compact(Value(text))) << text;
  }
  AppendOuter outer{"m", std::nullopt, {}, {{"a\"b", 6}, {"ç", 255}}, true, 18446744073709551615ull, -42};
  AppendOuter bare{};
  for (const auto& record : {outer, bare}) {
    std::string out = "prefix";
    append_compact(out, record);
    EXPECT_EQ(out, "prefix" + write_compact(record));
  }
  for (const auto& record : {AppendOddKeys{"x", "y", 7}, AppendOddKeys{std::nullopt, "", 0}}) {
    std::string out;
    append_compact(out, record);
    EXPECT_EQ(out, write_compact(record));
  }
}

// Records of numbers and texts alone are written in one go when no text needs care,
// into room reckoned beforehand: numbers at their widest, a text left out as the first
// field, a text that needs an escape (written the general way), and a buffer that must
// grow while it is written.
struct AppendFlat {
  std::string label;
  std::int64_t low = 0;
  std::uint64_t high = 0;
  std::int8_t tiny = 0;
  std::string text;
  static constexpr auto json_fields() {
    return std::tuple{omit_empty("label", &AppendFlat::label), required("low", &AppendFlat::low),
                      required("high", &AppendFlat::high), required("tiny", &AppendFlat::tiny),
                      required("text", &AppendFlat::text)};
  }
};

TEST(AppendCompact, RecordsOfNumbersAndTextsAreWrittenInOneGo) {
  const std::vector<AppendFlat> records = {
      {"", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), -128, "plain"},
      {"label", std::numeric_limits<std::int64_t>::max(), 0, 127, ""},
      {"l", -1, 1, 0, "needs \"care\""},
      {"", 0, 0, 0, "\xc3\xbc"},
      {std::string(300, 'x'), 5, 6, 7, std::string(40, 'y')},
  };
  for (const auto& record : records) {
    std::string out = "prefix";
    out.shrink_to_fit();
    append_compact(out, record);
    EXPECT_EQ(out, "prefix" + write_compact(record));
  }
  std::string list;
  append_compact(list, records);
  std::string expected = "[";
  for (const auto& record : records) expected += (expected.size() > 1 ? "," : "") + write_compact(record);
  EXPECT_EQ(list, expected + "]");
}

// Plain text is looked at eight bytes at a time: a byte that needs an escape, or one
// outside ASCII, must be found wherever it stands in the word and whatever surrounds it.
TEST(AppendCompact, EveryByteThatNeedsCareIsFoundAtEveryPlace) {
  const std::vector<std::string> specials = {std::string(1, '\0'), "\x01", "\x1f", "\"", "\\", "\x7f", "\xc3\xa9", "\xff",
                                             "\xe2\x82"};
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'a');
        text.insert(at, special);
        std::string out = "prefix";
        append_json_string(out, text);
        ASSERT_EQ(out, "prefix" + dump_compact(Value(text))) << length << " " << at;
      }
    }
    std::string plain(length, ' ');
    std::string out;
    append_json_string(out, plain);
    EXPECT_EQ(out, dump_compact(Value(plain)));
  }
}

// Records of texts and numbers look at their texts as they copy them, a short text
// as words that may overlap: a byte that needs care must be found wherever it stands
// in a text of any length, the record must then be written the general way, and in a
// list only that record (those around it are written as before).
struct AppendPair {
  std::string first;
  std::uint16_t number = 0;
  std::string second;
  static constexpr auto json_fields() {
    return std::tuple{required("first", &AppendPair::first), required("number", &AppendPair::number),
                      required("second", &AppendPair::second)};
  }
};

TEST(AppendCompact, RecordsWrittenInOneGoFindEveryByteThatNeedsCare) {
  const std::vector<std::string> specials = {std::string(1, '\0'), "\x1f", "\"", "\\", "\x7f", "\xc3\xa9", "\xff"};
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'a');
        text.insert(at, special);
        const std::vector<AppendPair> records = {{"10.0.0.1", 1, std::string(length, 'b')},
                                                 {text, 2, "x"},
                                                 {"y", 3, text},
                                                 {std::string(length, 'c'), 65535, ""}};
        std::string list = "prefix";
        append_compact(list, records);
        std::string expected = "prefix[";
        for (const auto& record : records) {
          std::string one;
          append_compact(one, record);
          ASSERT_EQ(one, write_compact(record)) << length << " " << at;
          expected += (expected.size() > 7 ? "," : "") + one;
        }
        ASSERT_EQ(list, expected + "]") << length << " " << at;
      }
    }
  }
  std::string empty;
  append_compact(empty, std::vector<AppendPair>{});
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace tarvexo::json
