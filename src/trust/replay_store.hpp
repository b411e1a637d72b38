#pragma once
// The replay store: the ids of the tasks already run, kept per configuration
// directory until their expiry has passed, and copied to "seen-tasks.json" so that a
// restart does not open a window for replays.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::trust {

inline constexpr std::string_view kSeenTasksFileName = "seen-tasks.json";
// Entries kept at most once one has just been added; the oldest go first.
inline constexpr std::size_t kMaxSeenTasks = 1024;
// The file is written by the agent itself (at most 1024 short entries); anything
// far larger is not a store.
inline constexpr std::uint64_t kMaxSeenTasksFileBytes = 1 << 20;

struct SeenTask {
  std::uint64_t id = 0;
  std::int64_t exp = 0;
  bool operator==(const SeenTask&) const = default;
};

// One directory's store, oldest entry first.
using SeenTaskList = std::vector<SeenTask>;

// The stores of every configuration directory in use. The process uses one
// (`process_seen_task_store`); the mutex is held for the whole of a replay check,
// file read and write included, and no other lock is taken under it.
struct SeenTaskStore {
  std::mutex mutex;
  std::map<std::filesystem::path, SeenTaskList> by_directory;
};

SeenTaskStore& process_seen_task_store();

// Records the task and gives true when its id is new, false when the id was seen
// before. The directory's store is loaded from its file on first use and written
// back whenever it changes.
bool record_task_if_new(SeenTaskStore& store, const std::filesystem::path& config_dir,
                        std::uint64_t task_id, std::int64_t exp, std::int64_t now);
bool record_task_if_new(const std::filesystem::path& config_dir, std::uint64_t task_id,
                        std::int64_t exp, std::int64_t now);

// Reads "seen-tasks.json" of the directory; a missing, unreadable, malformed or
// linked file gives an empty list.
SeenTaskList load_seen_tasks(const std::filesystem::path& config_dir);

// Writes the list atomically as "[[id,exp],...]"; failures leave the previous file.
void save_seen_tasks(const std::filesystem::path& config_dir, const SeenTaskList& tasks);

}  // namespace tarvexo::trust

namespace tarvexo::json {

// An entry travels as a two-element array: id, then expiry.
template <>
struct Codec<trust::SeenTask> {
  static Result<trust::SeenTask> read(const Value& v);
  template <class J>
  static J write(const trust::SeenTask& task) {
    J out = J::array();
    out.push_back(write_value<J>(task.id));
    out.push_back(write_value<J>(task.exp));
    return out;
  }
};

}  // namespace tarvexo::json
