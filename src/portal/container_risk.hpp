#pragma once
// The container runtime-risk check: running containers whose settings give a process
// inside a way out to the host (privileged, the host's process or network namespace,
// dangerous added capabilities, mounts of the host's root, configuration or Docker
// socket), one security event per risky container.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detection/security_event.hpp"

namespace tarvexo::portal {

// Containers examined per call; later elements of the inspection are not looked at.
inline constexpr std::size_t kMaxInspectedContainers = 30;
// Each `docker` command is cut off after this long, so a hung daemon cannot stall the
// detection job and with it every check-in.
inline constexpr std::uint64_t kDockerCommandTimeoutSecs = 30;
// Output kept of the listing and of the inspection; longer output counts as unreadable.
inline constexpr std::size_t kMaxDockerListingBytes = 1024 * 1024;
inline constexpr std::size_t kMaxDockerInspectBytes = 16 * 1024 * 1024;
// Unicode scalar values kept of the event's texts.
inline constexpr std::size_t kMaxContainerRiskSummaryScalars = 400;
inline constexpr std::size_t kMaxContainerNameScalars = 120;
inline constexpr std::size_t kMaxContainerFindingsScalars = 300;

inline constexpr std::string_view kContainerRiskRuleCode = "container_escape_risk";
inline constexpr std::string_view kContainerRiskChannel = "Docker Runtime";

// Lists the running containers with `docker ps -q`, inspects the first
// kMaxInspectedContainers of them with one `docker inspect` and returns the events in
// container order. A missing program, a failing or hung daemon, or unreadable output
// gives no events. Blocking.
std::vector<detection::SecurityEvent> check_container_runtime_risks();
std::vector<detection::SecurityEvent> check_container_runtime_risks(std::uint64_t docker_timeout_secs);

// The container ids of a `docker ps -q` listing: trimmed lines made only of ASCII
// letters and digits, in order.
std::vector<std::string> container_ids_from_listing(std::string_view listing);

// The events of a `docker inspect` output (a JSON array of container objects); none
// when the text is not such an array.
std::vector<detection::SecurityEvent> container_risk_events(std::string_view inspect_output);

}  // namespace tarvexo::portal
