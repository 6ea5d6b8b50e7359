#pragma once
// Finding and ending a tool's whole process tree, for the process runner.
//
// A tool's descendants may leave its process group (setsid) and, once the tool has exited, are
// no longer its children either, so neither the group nor the parent links find them. Every
// tool's environment therefore carries a tag of its own, which everything it starts inherits;
// on Linux the tree is every live process of ours that carries the tag, plus the tool's group
// and everything below a member. Elsewhere only the group is killed.
//
// The browser is started detached with the program's own environment (no tag), so it is never
// part of a tool's tree.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace Halvorn::Client::Util::detail {

// A tag for one tool run: "NAME=VALUE", unique in this process and unlikely in any other.
std::string NewToolTag();

// Kills the tool `leader` (started as leader of its own group and not reaped yet, so neither
// its pid nor its group id can have been reused), its group and every process of its tree.
// On Linux the tree is stopped first and searched until nothing new turns up (bounded), so
// neither a descendant that forks meanwhile nor one whose parent would exit is missed.
// Failures are ignored. Blocks for a few passes over /proc (milliseconds).
void KillToolTree(pid_t leader, std::string_view tag);

}  // namespace Halvorn::Client::Util::detail
