// Blocking system calls made without the GIL, and Ctrl+C.
//
// Python's signal handlers are installed without SA_RESTART, so a signal
// makes a blocked open(), read() or write() fail with EINTR. Python itself
// then runs the handlers and retries only if they raised nothing (PEP 475);
// code that simply retried would leave Ctrl+C unanswered for as long as the
// call stays blocked (a FIFO without a peer, a hung network file system).
//
// This header is plain C++ so that file code built on it can be unit-tested
// without an interpreter; only `python_signals_allow_retry` needs one.
#pragma once

#include <cerrno>

namespace pyglue {

// Asked after a call failed with EINTR: true to retry it, false to give up
// (the call then reports EINTR).
using RetryAfterSignal = bool (*)();

// For callers that have no signal handlers to run.
inline bool always_retry() { return true; }

// Runs the pending signal handlers with the GIL and says whether to retry:
// false when a handler raised (KeyboardInterrupt), which then stays pending
// on this thread for the caller to raise once it holds the GIL again. Called
// from inside pyglue::without_gil, or with the GIL held.
bool python_signals_allow_retry();

// Runs `call` (a system call returning -1 with errno set on failure) until it
// succeeds, fails with another error, or `retry` gives up after an EINTR.
template <class Call>
auto retry_interrupted(Call&& call, RetryAfterSignal retry) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR || !retry()) return result;
    }
}

}  // namespace pyglue
