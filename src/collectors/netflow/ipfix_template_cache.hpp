#pragma once
// The IPFIX templates learned from the exporters, kept for the whole run of the
// collector: never expired, bounded per exporter and in all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvexo::collectors::netflow {

inline constexpr std::size_t kMaxTemplatesPerExporter = 64;
inline constexpr std::size_t kMaxTemplates = 512;

struct IpfixTemplateField {
  std::uint16_t element = 0;  // the enterprise bit removed
  std::uint16_t length = 0;
  bool enterprise = false;

  bool operator==(const IpfixTemplateField&) const = default;
};

struct IpfixTemplate {
  std::vector<IpfixTemplateField> fields;  // wire order
  // Worked out once when the template is learned, for the data sets that use it.
  std::uint64_t record_length = 0;
  bool variable_length = false;  // some field has length 0 or 65535
};

// The exporter is the sender's address text (no port), so two exporting processes
// on one host share one template space.
struct IpfixTemplateKey {
  std::string exporter;
  std::uint32_t domain = 0;
  std::uint16_t template_id = 0;
};

struct IpfixTemplateKeyView {
  std::string_view exporter;
  std::uint32_t domain = 0;
  std::uint16_t template_id = 0;
};

struct IpfixTemplateKeyHash {
  using is_transparent = void;
  std::size_t operator()(const IpfixTemplateKeyView& key) const noexcept;
  std::size_t operator()(const IpfixTemplateKey& key) const noexcept {
    return (*this)(IpfixTemplateKeyView{key.exporter, key.domain, key.template_id});
  }
};

struct IpfixTemplateKeyEqual {
  using is_transparent = void;
  static IpfixTemplateKeyView view(const IpfixTemplateKey& key) {
    return {key.exporter, key.domain, key.template_id};
  }
  static IpfixTemplateKeyView view(const IpfixTemplateKeyView& key) { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    auto x = view(a);
    auto y = view(b);
    return x.template_id == y.template_id && x.domain == y.domain && x.exporter == y.exporter;
  }
};

struct IpfixTemplateCache {
  std::unordered_map<IpfixTemplateKey, IpfixTemplate, IpfixTemplateKeyHash, IpfixTemplateKeyEqual>
      templates;
};

const IpfixTemplate* find_ipfix_template(const IpfixTemplateCache& cache,
                                         const IpfixTemplateKeyView& key);

// Offers a complete template to the cache. A known key is replaced; a new key of an
// exporter that already has kMaxTemplatesPerExporter evicts that exporter's template
// with the smallest (domain, template id); a new key arriving when the cache holds
// kMaxTemplates is not kept. Exporters never evict one another's templates.
void admit_ipfix_template(IpfixTemplateCache& cache, const IpfixTemplateKeyView& key,
                          std::vector<IpfixTemplateField> fields);

}  // namespace tarvexo::collectors::netflow
