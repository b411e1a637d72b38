#include "siem/siem_settings.hpp"

#include <algorithm>

namespace tarvexo::siem {

SigmaRuleDocuments::SigmaRuleDocuments(const std::vector<json::Value>& documents) {
  if (documents.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const json::Value& document : documents) texts.push_back(json::dump_compact(document));
  texts_ = std::make_shared<const std::vector<std::string>>(std::move(texts));
}

std::span<const std::string> SigmaRuleDocuments::texts() const {
  return texts_ ? std::span<const std::string>(*texts_) : std::span<const std::string>();
}

json::Value SigmaRuleDocuments::operator[](std::size_t i) const {
  // The text was written from a value, so it reads back.
  auto value = json::parse(texts()[i]);
  return value ? std::move(*value) : json::Value();
}

void SigmaRuleDocuments::keep_first(std::size_t count) {
  if (size() <= count) return;
  const auto kept = texts().first(count);
  texts_ = std::make_shared<const std::vector<std::string>>(kept.begin(), kept.end());
}

bool SigmaRuleDocuments::operator==(const SigmaRuleDocuments& other) const {
  return texts_ == other.texts_ || std::ranges::equal(texts(), other.texts());
}

}  // namespace tarvexo::siem

namespace tarvexo::json {

Result<siem::SigmaRuleDocuments> Codec<siem::SigmaRuleDocuments>::read(const Value& v) {
  if (!v.is_array()) return fail(type_error(v, "an array"));
  return siem::SigmaRuleDocuments(v.get_ref<const Value::array_t&>());
}

}  // namespace tarvexo::json
