#include "inventory/security_snapshot.hpp"

namespace tarvexo::inventory {
namespace {

template <class T>
Result<void> write_list_field(json::Value& object, std::string_view key,
                              const std::vector<T>& list) {
  if (!object.is_object()) return fail(std::string(key) + ": target is not a JSON object");
  object[std::string(key)] = json::to_json(list);
  return {};
}

}  // namespace

Result<void> write_established_connections_field(json::Value& object,
                                                 const std::vector<EstablishedConnection>& list) {
  return write_list_field(object, "established_connections", list);
}

Result<void> write_processes_enriched_field(json::Value& object,
                                            const std::vector<EnrichedProcess>& list) {
  return write_list_field(object, "processes_enriched", list);
}

}  // namespace tarvexo::inventory
