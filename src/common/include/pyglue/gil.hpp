// Giving up the GIL around a blocking wait, and taking it back: the one way
// every module does it.
//
//     pyglue::without_gil([&] { error = read_whole_file(fd, text); });
//
// Inside such a wait, a step that needs Python (running the signal handlers,
// a file object's read()) goes through pyglue::with_gil.
//
// Why not nb::gil_scoped_release: once the interpreter has begun to finish,
// a (daemon) thread that asks for the GIL is ended by CPython 3.11-3.13 with
// pthread_exit, which unwinds its stack: through a destructor that takes the
// GIL back (std::terminate), and through frames whose objects drop Python
// references without it. So the GIL is taken back at one gate. Each module
// closes its gate once the exit handlers have all run, before finalisation
// starts; from then on a thread coming back from a wait sleeps until the
// process ends (as Python 3.14 lets such threads do), except the thread that
// closed it, which finalises the interpreter itself and so is never ended.
// The gate waits for the threads already past it to hold the GIL, and a
// forked child starts with a gate of its own.
#pragma once

#include <type_traits>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace gil_detail {

// PyEval_SaveThread, remembering the state for with_gil on this thread.
PyThreadState* give_up() noexcept;
// Through the gate; sleeps for ever when it is closed to this thread.
void take_back(PyThreadState* state) noexcept;

// Set while this thread waits without the GIL.
PyThreadState*& released_here() noexcept;

}  // namespace gil_detail

// Runs `wait` without the GIL; it must touch no Python object. Returns (or
// rethrows what `wait` threw) with the GIL held again.
template <class Wait>
void without_gil(Wait&& wait) {
    static_assert(std::is_void_v<std::invoke_result_t<Wait&>>, "results leave a wait through its captures");
    PyThreadState* const state = gil_detail::give_up();
    try {
        wait();
    } catch (...) {
        gil_detail::take_back(state);
        throw;
    }
    gil_detail::take_back(state);
}

// Runs `step` with the GIL: taken back for it when this thread is inside
// without_gil (and given up again after), else already held by the caller.
// `step` may not throw: an exception would carry Python state out into the
// wait.
template <class Step>
void with_gil(Step&& step) noexcept {
    static_assert(std::is_nothrow_invocable_v<Step&>, "a step inside a wait catches its own errors");
    PyThreadState*& released = gil_detail::released_here();
    PyThreadState* const state = released;
    if (!state) {
        step();
        return;
    }
    released = nullptr;  // a wait inside `step` is a wait of its own
    gil_detail::take_back(state);
    step();
    released = gil_detail::give_up();
}

// Has the gate of `module` closed at exit (every module has its own copy of
// pyglue, so its own gate); PYGLUE_MODULE calls it.
void close_gil_gate_at_exit(nanobind::handle module);

}  // namespace pyglue
