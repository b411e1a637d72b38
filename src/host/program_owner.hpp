#pragma once
// Whom root may run a program as. Root finds some programs (Homebrew's, a user's
// notice helper) through the search path in folders that a user owns; running such
// a file as root would hand that user root. Root runs it itself only when no one
// else can have changed it, otherwise as the file's owner.

#include <filesystem>
#include <optional>

#include "platform/process_spawn.hpp"

namespace tarvexo {

// The identity to run `program` (an existing path) under when the agent is root:
// - root's own (uid 0, gid 0) when the file, with its links resolved, and every
//   folder above it are owned by root and writable by neither group nor others (a
//   sticky folder may be writable above a root-owned entry: others cannot replace it);
// - otherwise the file's owner with the owner's primary group (the file's group when
//   the account is unknown) and no supplementary groups;
// - none when that owner is root (a root file in a folder others can change), or the
//   file cannot be examined or is not a regular file.
std::optional<platform::ProcessCredentials> credentials_for_root_run(
    const std::filesystem::path& program);

}  // namespace tarvexo
