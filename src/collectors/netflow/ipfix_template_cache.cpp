#include "collectors/netflow/ipfix_template_cache.hpp"

#include <utility>

namespace tarvexo::collectors::netflow {
namespace {

constexpr std::uint16_t kVariableLength = 65535;

IpfixTemplate make_template(std::vector<IpfixTemplateField> fields) {
  IpfixTemplate result;
  for (const auto& field : fields) {
    result.record_length += field.length;
    if (field.length == 0 || field.length == kVariableLength) result.variable_length = true;
  }
  result.fields = std::move(fields);
  return result;
}

std::size_t count_exporter_templates(const IpfixTemplateCache& cache, std::string_view exporter) {
  std::size_t count = 0;
  for (const auto& [key, value] : cache.templates) {
    if (key.exporter == exporter) ++count;
  }
  return count;
}

// The victim is chosen by key, not by the map's iteration order, so eviction is the
// same whatever the hash.
void evict_smallest_of_exporter(IpfixTemplateCache& cache, std::string_view exporter) {
  auto victim = cache.templates.end();
  for (auto it = cache.templates.begin(); it != cache.templates.end(); ++it) {
    if (it->first.exporter != exporter) continue;
    if (victim == cache.templates.end() ||
        std::pair(it->first.domain, it->first.template_id) <
            std::pair(victim->first.domain, victim->first.template_id)) {
      victim = it;
    }
  }
  if (victim != cache.templates.end()) cache.templates.erase(victim);
}

}  // namespace

std::size_t IpfixTemplateKeyHash::operator()(const IpfixTemplateKeyView& key) const noexcept {
  std::size_t hash = std::hash<std::string_view>{}(key.exporter);
  std::uint64_t ids = (std::uint64_t{key.domain} << 16) | key.template_id;
  hash ^= std::hash<std::uint64_t>{}(ids) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

const IpfixTemplate* find_ipfix_template(const IpfixTemplateCache& cache,
                                         const IpfixTemplateKeyView& key) {
  auto it = cache.templates.find(key);
  return it == cache.templates.end() ? nullptr : &it->second;
}

void admit_ipfix_template(IpfixTemplateCache& cache, const IpfixTemplateKeyView& key,
                          std::vector<IpfixTemplateField> fields) {
  if (auto it = cache.templates.find(key); it != cache.templates.end()) {
    it->second = make_template(std::move(fields));
    return;
  }
  if (count_exporter_templates(cache, key.exporter) >= kMaxTemplatesPerExporter) {
    evict_smallest_of_exporter(cache, key.exporter);
  } else if (cache.templates.size() >= kMaxTemplates) {
    return;
  }
  cache.templates.emplace(IpfixTemplateKey{std::string(key.exporter), key.domain, key.template_id},
                          make_template(std::move(fields)));
}

}  // namespace tarvexo::collectors::netflow
