#include "collectors/netflow/ipfix_template_cache.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvexo::collectors::netflow {
namespace {

std::vector<IpfixTemplateField> fields_of_length(std::uint16_t length) {
  return {{8, 4, false}, {12, 4, false}, {1, length, false}};
}

bool cached(const IpfixTemplateCache& cache, std::string_view exporter, std::uint32_t domain,
            std::uint16_t id) {
  return find_ipfix_template(cache, {exporter, domain, id}) != nullptr;
}

void fill(IpfixTemplateCache& cache, std::string_view exporter, std::uint32_t domain,
          std::uint16_t first_id, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    admit_ipfix_template(cache, {exporter, domain, static_cast<std::uint16_t>(first_id + i)},
                         fields_of_length(8));
  }
}

TEST(IpfixTemplateCacheTest, KeepsTheRecordLengthAndVariableFlag) {
  IpfixTemplateCache cache;
  admit_ipfix_template(cache, {"192.0.2.1", 0, 256}, fields_of_length(8));
  admit_ipfix_template(cache, {"192.0.2.1", 0, 257}, fields_of_length(65535));
  admit_ipfix_template(cache, {"192.0.2.1", 0, 258}, fields_of_length(0));
  const auto* fixed = find_ipfix_template(cache, {"192.0.2.1", 0, 256});
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->record_length, 16u);
  EXPECT_FALSE(fixed->variable_length);
  EXPECT_TRUE(find_ipfix_template(cache, {"192.0.2.1", 0, 257})->variable_length);
  EXPECT_TRUE(find_ipfix_template(cache, {"192.0.2.1", 0, 258})->variable_length);
}

TEST(IpfixTemplateCacheTest, ReplacesAKnownKeyInPlace) {
  IpfixTemplateCache cache;
  admit_ipfix_template(cache, {"192.0.2.1", 0, 256}, fields_of_length(8));
  admit_ipfix_template(cache, {"192.0.2.1", 0, 256}, fields_of_length(4));
  EXPECT_EQ(cache.templates.size(), 1u);
  EXPECT_EQ(find_ipfix_template(cache, {"192.0.2.1", 0, 256})->record_length, 12u);
}

TEST(IpfixTemplateCacheTest, KeysByExporterDomainAndTemplate) {
  IpfixTemplateCache cache;
  admit_ipfix_template(cache, {"192.0.2.1", 0, 256}, fields_of_length(8));
  admit_ipfix_template(cache, {"192.0.2.2", 0, 256}, fields_of_length(4));
  admit_ipfix_template(cache, {"192.0.2.1", 1, 256}, fields_of_length(2));
  EXPECT_EQ(cache.templates.size(), 3u);
  EXPECT_EQ(find_ipfix_template(cache, {"192.0.2.1", 0, 256})->record_length, 16u);
  EXPECT_EQ(find_ipfix_template(cache, {"192.0.2.2", 0, 256})->record_length, 12u);
  EXPECT_EQ(find_ipfix_template(cache, {"192.0.2.1", 1, 256})->record_length, 10u);
  EXPECT_FALSE(cached(cache, "192.0.2.1", 0, 257));
}

TEST(IpfixTemplateCacheTest, AFullExporterEvictsItsSmallestTemplate) {
  IpfixTemplateCache cache;
  fill(cache, "192.0.2.1", 0, 256, 64);
  admit_ipfix_template(cache, {"192.0.2.1", 0, 400}, fields_of_length(8));
  EXPECT_EQ(cache.templates.size(), 64u);
  EXPECT_FALSE(cached(cache, "192.0.2.1", 0, 256));
  EXPECT_TRUE(cached(cache, "192.0.2.1", 0, 257));
  EXPECT_TRUE(cached(cache, "192.0.2.1", 0, 319));
  EXPECT_TRUE(cached(cache, "192.0.2.1", 0, 400));
}

TEST(IpfixTemplateCacheTest, EvictionOrdersByDomainBeforeTemplate) {
  IpfixTemplateCache cache;
  fill(cache, "192.0.2.1", 1, 256, 63);
  admit_ipfix_template(cache, {"192.0.2.1", 0, 900}, fields_of_length(8));
  admit_ipfix_template(cache, {"192.0.2.1", 2, 256}, fields_of_length(8));
  EXPECT_FALSE(cached(cache, "192.0.2.1", 0, 900));
  EXPECT_TRUE(cached(cache, "192.0.2.1", 1, 256));
  EXPECT_TRUE(cached(cache, "192.0.2.1", 2, 256));
}

TEST(IpfixTemplateCacheTest, ExportersNeverEvictOneAnother) {
  IpfixTemplateCache cache;
  fill(cache, "192.0.2.1", 0, 256, 64);
  fill(cache, "192.0.2.2", 0, 256, 10);
  admit_ipfix_template(cache, {"192.0.2.2", 0, 1000}, fields_of_length(8));
  EXPECT_EQ(cache.templates.size(), 75u);
  EXPECT_TRUE(cached(cache, "192.0.2.1", 0, 256));
}

TEST(IpfixTemplateCacheTest, AFullCacheRefusesNewKeysButStillChangesKnownOnes) {
  IpfixTemplateCache cache;
  for (int e = 0; e < 8; ++e) fill(cache, "10.0.0." + std::to_string(e), 0, 256, 64);
  ASSERT_EQ(cache.templates.size(), kMaxTemplates);

  // a new exporter, and a new key of an exporter below its own limit: not kept
  admit_ipfix_template(cache, {"10.0.0.99", 0, 256}, fields_of_length(8));
  EXPECT_FALSE(cached(cache, "10.0.0.99", 0, 256));

  // a known key is replaced; an exporter at its limit still rotates its own
  admit_ipfix_template(cache, {"10.0.0.3", 0, 300}, fields_of_length(2));
  EXPECT_EQ(find_ipfix_template(cache, {"10.0.0.3", 0, 300})->record_length, 10u);
  admit_ipfix_template(cache, {"10.0.0.3", 0, 500}, fields_of_length(8));
  EXPECT_TRUE(cached(cache, "10.0.0.3", 0, 500));
  EXPECT_FALSE(cached(cache, "10.0.0.3", 0, 256));
  EXPECT_EQ(cache.templates.size(), kMaxTemplates);
}

TEST(IpfixTemplateCacheTest, AnExporterBelowItsLimitIsRefusedWhenTheCacheIsFull) {
  IpfixTemplateCache cache;
  for (int e = 0; e < 8; ++e) fill(cache, "10.0.0." + std::to_string(e), 0, 256, e == 0 ? 63 : 64);
  fill(cache, "10.0.0.9", 0, 256, 1);
  ASSERT_EQ(cache.templates.size(), kMaxTemplates);
  admit_ipfix_template(cache, {"10.0.0.0", 0, 999}, fields_of_length(8));
  EXPECT_FALSE(cached(cache, "10.0.0.0", 0, 999));
  EXPECT_EQ(cache.templates.size(), kMaxTemplates);
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
