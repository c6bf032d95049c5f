#pragma once
// Forgets what the calling thread's finished calls left on its stack.
//
// A thread's stack outlives the thread: the C library keeps the stacks of
// joined threads for the next ones, and what a check's calls left below
// the stack pointer (a token in a TLS or JSON buffer, say) stays there
// until a later thread happens to write over it. A thread that handled a
// password or token calls this last, so its stack holds none afterwards.
//
// Only the part of the stack below the caller's frame is touched: pages
// are handed back to the kernel (they read as zeros when used again), the
// few bytes nearest the caller are overwritten. Safe to call at any depth.

namespace daemon_stack {

void ForgetDeadFrames() noexcept;

}  // namespace daemon_stack
