#pragma once

namespace tessaly::fakes {

// True once /proc has no entry for `pid` (waits up to two minutes, which a reaper
// on a busy machine needs at worst): the process ended and was
// reaped (a zombie keeps its entry).
bool gone_and_reaped(int pid);

}  // namespace tessaly::fakes
