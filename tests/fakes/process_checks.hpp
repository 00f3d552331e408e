#pragma once

namespace tessaly::fakes {

// True once /proc has no entry for `pid` (waits up to about ten seconds): the process ended and was
// reaped (a zombie keeps its entry).
bool gone_and_reaped(int pid);

}  // namespace tessaly::fakes
