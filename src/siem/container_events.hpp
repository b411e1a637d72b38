#pragma once
// Container events: the engine's event stream since the previous pass, read for
// live interaction with containers that suggests an attacker (suspicious commands
// run inside, attaching, out-of-memory kills, privileged containers). Health checks
// run by orchestration are recognised and ignored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detection/security_event.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::siem {

inline constexpr std::uint64_t kFirstContainerWindowSecs = 120;
inline constexpr std::uint64_t kContainerEventsTimeoutSecs = 5;
inline constexpr std::size_t kMaxContainerEvents = 15;
inline constexpr std::size_t kMaxContainerTargetScalars = 120;
inline constexpr std::size_t kMaxContainerCommandScalars = 300;

// Whether a command run in a container (already ASCII lower case) is a plain
// health check of a local service.
bool is_benign_container_exec(std::string_view command);

// The `docker events` arguments for the window (since, until].
std::vector<std::string> container_events_arguments(std::uint64_t since, std::uint64_t until);

// The events of the engine's output lines ("{{json .}}" form), at most
// kMaxContainerEvents.
std::vector<detection::SecurityEvent> classify_container_events(std::string_view output);

// One step of the collection pass at `now` (Unix seconds): the events since the
// window stored in `state.last_docker_events_ts`, which moves to `now` whatever the
// query gives. Nothing runs until `now` passes the stored time.
std::vector<detection::SecurityEvent> collect_container_events(SiemCollector& state, std::uint64_t now);

}  // namespace tarvexo::siem
