#include "netprobe/assigned_probe.hpp"

#include <gtest/gtest.h>

namespace tarvexo::netprobe {
namespace {

TEST(AssignedProbe, ReadsDefaultsAndNulls) {
  auto probes = deserialize_assigned_network_probe(
      R"([{"id":1,"ip":"192.0.2.1","protocol":"snmp_v2c","community":null,"name":"core switch"},
          {"id":2,"ip":"printer","port":0,"protocol":"tcp"},
          {"id":3,"ip":"nas","port":9100,"protocol":"tcp","community":"c","template":"t",
           "v3_user":"u","v3_auth":"a","v3_priv":"p"}])");
  ASSERT_TRUE(probes) << probes.error().message;
  ASSERT_EQ(probes->size(), 3u);
  EXPECT_EQ((*probes)[0].port, 161);
  EXPECT_FALSE((*probes)[0].community);
  EXPECT_EQ((*probes)[1].port, 0);
  EXPECT_EQ((*probes)[2].template_name, "t");
  EXPECT_EQ((*probes)[2].v3_priv, "p");
  EXPECT_EQ(clone_assigned_probe_list(*probes), *probes);
}

TEST(AssignedProbe, OneBadElementRefusesTheList) {
  const char* cases[] = {
      R"([{"id":1,"ip":"h","protocol":"tcp","port":70000}])",
      R"([{"id":1,"ip":"h","protocol":"tcp","port":-1}])",
      R"([{"id":1,"ip":"h"}])",
      R"([{"id":1,"ip":"a","protocol":"tcp"},{"id":2,"protocol":"tcp"},{"id":3,"ip":"c","protocol":"tcp"}])",
      R"([{"id":1,"ip":"h","protocol":"tcp","id":2}])",
      R"({"id":1,"ip":"h","protocol":"tcp"})",
      // An element must be an object, even one that lists every field in order.
      R"([[3,"nas",9100,"tcp","c","t","u","a","p"]])",
  };
  for (const char* text : cases) EXPECT_FALSE(deserialize_assigned_network_probe(text)) << text;
  EXPECT_FALSE(read_assigned_probes(json::Value(nullptr)));
  EXPECT_FALSE(read_assigned_probes(json::Value::parse(R"([[1,"h",161,"tcp"]])")));
  auto empty = read_assigned_probes(json::Value::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarvexo::netprobe
