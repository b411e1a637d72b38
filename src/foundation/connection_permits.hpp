#pragma once
// The permits a server's accept loop takes without waiting (a connection over the
// limit is closed at once); the connection's task gives its permit back by dropping
// it. They are a pool of the agent's one semaphore type.
//
//   auto permits = ConnectionPermits::create(256);
//   if (auto permit = permits->try_acquire()) serve(std::move(*permit));

#include "foundation/permit_pool.hpp"

namespace tarvexo {

using ConnectionPermits = PermitPool;
using ConnectionPermit = Permit;

}  // namespace tarvexo
