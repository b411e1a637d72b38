#include <gtest/gtest.h>

#include "remote/control_frame.hpp"

namespace tarvexo::remote {
namespace {

TEST(ControlFrame, ReadsTheAcceptedForms) {
  struct Case {
    std::string_view text;
    ControlFrame expected;
  };
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", ResizeFrame{120, 40}},
      {R"({"rows":40,"cols":120,"type":"resize"})", ResizeFrame{120, 40}},
      {R"({"type":"resize","cols":0,"rows":65535})", ResizeFrame{0, 65535}},
      {R"(["resize",120,40])", ResizeFrame{120, 40}},
      {R"({"type":"paired","session":"x","n":[1,2]})", PairedFrame{}},
      {R"({"type":"close"})", CloseFrame{}},
      {R"(["close"])", CloseFrame{}},
      {R"({"type":"exit","code":3})", ExitFrame{}},
      {R"({"type":"error","message":"yok"})", ErrorFrame{"yok"}},
      {R"(["error","yok"])", ErrorFrame{"yok"}},
      {" \t\r\n{\"type\":\"paired\"}\n\r\t ", PairedFrame{}},
  };
  for (const auto& c : cases) {
    auto frame = parse_control_frame(c.text);
    ASSERT_TRUE(frame.has_value()) << c.text << ": " << frame.error().message;
    EXPECT_EQ(*frame, c.expected) << c.text;
  }
}

TEST(ControlFrame, RefusesEverythingElse) {
  const std::string_view cases[] = {
      R"({"type":"resize","type":"resize","cols":1,"rows":1})",
      R"({"type":"paired","type":"close"})",
      R"({"type":"Paired"})",
      R"({"type":"hello"})",
      R"({"type":7})",
      R"({"kind":"paired"})",
      R"({"type":"resize","cols":120})",
      R"({"type":"resize","cols":70000,"rows":40})",
      R"({"type":"resize","cols":120.0,"rows":40})",
      R"({"type":"resize","cols":1.2e2,"rows":40})",
      R"({"type":"resize","cols":-1,"rows":40})",
      R"({"type":"resize","cols":"120","rows":40})",
      R"({"type":"resize","cols":120,"cols":120,"rows":40})",
      R"({"type":"error"})",
      R"({"type":"error","message":5})",
      R"({"type":"error","message":"a","message":"b"})",
      R"(["paired",1])",
      R"([])",
      R"("paired")",
      R"(42)",
      "{\"type\":\"paired\"} x",
      "{\"type\":\"paired\"}\f",
      "\xEF\xBB\xBF{\"type\":\"paired\"}",
      "",
      "{\"type\":\"paired\"",
  };
  for (std::string_view text : cases) {
    auto frame = parse_control_frame(text);
    EXPECT_FALSE(frame.has_value()) << text;
    if (!frame) EXPECT_FALSE(frame.error().message.empty()) << text;
  }
}

}  // namespace
}  // namespace tarvexo::remote
