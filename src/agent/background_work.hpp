#pragma once
// The threads and servers the agent's modules start and keep on their own, beside the
// runtime's tasks: the honeypot listeners, the platform policy sensors and jobs, the
// network guard's timer, the performance sampler, the LAN peer cache server and the
// child reaper. Each has its owner; when the daemon stops, this asks every owner to
// stop and join its work while the runtime still runs (the peer cache server is one
// of its tasks), so nothing of it is left running when the process ends.

namespace tarvexo::agent {

// Returns once every one of them has ended. Idempotent.
void stop_background_work();

}  // namespace tarvexo::agent
