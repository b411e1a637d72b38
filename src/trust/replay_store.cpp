#include "trust/replay_store.hpp"

#include <algorithm>
#include <string>

#include "host/files.hpp"
#include "trust/directory_key.hpp"
#include "trust/task_record.hpp"

namespace tarvexo::json {

Result<trust::SeenTask> Codec<trust::SeenTask>::read(const Value& v) {
  if (!v.is_array() || v.size() != 2) return fail(type_error(v, "an array of two integers"));
  auto id = read_value<std::uint64_t>(v[0]);
  if (!id) return fail(std::move(id.error()));
  auto exp = read_value<std::int64_t>(v[1]);
  if (!exp) return fail(std::move(exp.error()));
  return trust::SeenTask{*id, *exp};
}

}  // namespace tarvexo::json

namespace tarvexo::trust {
namespace fs = std::filesystem;
namespace {

// Drops the entries whose expiry has passed its grace; tells whether any went.
bool prune_expired(SeenTaskList& tasks, std::int64_t now) {
  const std::size_t before = tasks.size();
  std::erase_if(tasks, [now](const SeenTask& task) { return task_expired(task.exp, now); });
  return tasks.size() != before;
}

bool contains_id(const SeenTaskList& tasks, std::uint64_t id) {
  return std::ranges::any_of(tasks, [id](const SeenTask& task) { return task.id == id; });
}

void append_capped(SeenTaskList& tasks, SeenTask task) {
  tasks.push_back(task);
  if (tasks.size() > kMaxSeenTasks) {
    tasks.erase(tasks.begin(), tasks.end() - static_cast<std::ptrdiff_t>(kMaxSeenTasks));
  }
}

}  // namespace

SeenTaskStore& process_seen_task_store() {
  static SeenTaskStore store;
  return store;
}

bool record_task_if_new(SeenTaskStore& store, const fs::path& config_dir, std::uint64_t task_id,
                        std::int64_t exp, std::int64_t now) {
  std::lock_guard lock(store.mutex);
  const fs::path key = directory_key(config_dir);
  auto found = store.by_directory.find(key);
  if (found == store.by_directory.end()) {
    found = store.by_directory.emplace(key, load_seen_tasks(config_dir)).first;
  }
  SeenTaskList& tasks = found->second;

  const bool pruned = prune_expired(tasks, now);
  if (contains_id(tasks, task_id)) {
    if (pruned) save_seen_tasks(config_dir, tasks);
    return false;
  }
  append_capped(tasks, SeenTask{task_id, exp});
  save_seen_tasks(config_dir, tasks);
  return true;
}

bool record_task_if_new(const fs::path& config_dir, std::uint64_t task_id, std::int64_t exp,
                        std::int64_t now) {
  return record_task_if_new(process_seen_task_store(), config_dir, task_id, exp, now);
}

SeenTaskList load_seen_tasks(const fs::path& config_dir) {
  const fs::path path = config_dir / kSeenTasksFileName;
  if (path_has_symlink_component(path)) return {};
  auto text = read_file_capped(path, kMaxSeenTasksFileBytes);
  if (!text) return {};
  auto tasks = json::parse_as<SeenTaskList>(*text);
  if (!tasks) return {};
  return std::move(*tasks);
}

void save_seen_tasks(const fs::path& config_dir, const SeenTaskList& tasks) {
  // Nothing is reported: the in-memory store still refuses replays until the process
  // ends, and the previous file stays as it was.
  (void)write_file_atomic(config_dir / kSeenTasksFileName,
                          json::dump_compact(json::write_value<json::Value>(tasks)));
}

}  // namespace tarvexo::trust
