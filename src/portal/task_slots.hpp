#pragma once
// The slots that bound the runners a task round leaves running on their own:
// notices, remote-shell sessions, file transfers and long searches, each a pool of the
// agent's one semaphore type. A runner holds its slot as a `Permit`, which gives it
// back when it is dropped, so every way out of a runner frees it.
//
//   std::optional<Permit> slot = co_await notice_slots()->acquire();  // waits; none if cancelled
//   std::optional<Permit> maybe = pty_session_slots()->try_acquire();  // never waits
//
// The process-wide counters live as long as the process. A coroutine waiting on one
// must not outlive the runtime it runs on: its wake-up is posted to that runtime.

#include <cstddef>
#include <memory>

#include "foundation/permit_pool.hpp"

namespace tarvexo::portal {

inline constexpr std::size_t kNoticeSlots = 4;
inline constexpr std::size_t kPtySessionSlots = 2;
inline constexpr std::size_t kFileTransferSlots = 2;
// Long searches run one at a time: each reads whole files and holds a pool thread.
inline constexpr std::size_t kBackgroundActionSlots = 1;

// The process-wide counters: 4 notices, 2 remote-shell sessions, 2 file transfers,
// 1 long search.
std::shared_ptr<PermitPool> notice_slots();
std::shared_ptr<PermitPool> pty_session_slots();
std::shared_ptr<PermitPool> file_transfer_slots();
std::shared_ptr<PermitPool> background_action_slots();

}  // namespace tarvexo::portal
