// The gate through which every wait of this module takes the GIL back, and
// what closes it at exit (see gil.hpp).
#include "pyglue/gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nanobind/nanobind.h>

#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue {

namespace {

namespace nb = nanobind;

// Lock-free so that a forked child can set it back from the fork itself, and
// so that no lock copied mid-use into a child is ever waited on there.
class Gate {
  public:
    Gate() { pthread_atfork(nullptr, nullptr, [] { gate().reopen_in_child(); }); }

    static Gate& gate() {
        static Gate* const instance = new Gate;  // used by daemon threads up to the process's end
        return *instance;
    }

    void take_back(PyThreadState* state) noexcept {
        // Counted before the look at closed_, and the closer sets closed_
        // before it counts: one of the two always sees the other.
        passing_.fetch_add(1);
        if (!open_to_this_thread()) {
            passing_.fetch_sub(1);
            sleep_until_exit();
        }
        PyEval_RestoreThread(state);
        passing_.fetch_sub(1);
    }

    // At exit, with the GIL held: waits without it for the threads already
    // past the gate to have the GIL.
    void close() {
        closer_.store(std::this_thread::get_id());
        closed_.store(true);
        while (passing_.load() > 0) {
            PyThreadState* state = PyEval_SaveThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PyEval_RestoreThread(state);
        }
    }

  private:
    bool open_to_this_thread() const noexcept {
        if (closed_.load()) return closer_.load() == std::this_thread::get_id();
        return Py_IsInitialized();
    }

    // In the child only the forking thread exists, and it holds the GIL.
    void reopen_in_child() noexcept {
        passing_.store(0);
        closer_.store(std::thread::id());
        closed_.store(false);
    }

    [[noreturn]] static void sleep_until_exit() {
        for (;;) pause();
    }

    std::atomic<bool> closed_{false};
    std::atomic<std::thread::id> closer_{};
    std::atomic<int> passing_{0};  // threads between the gate and the GIL
};

// Exit handlers also run when a host calls atexit._run_exitfuncs() itself;
// the interpreter then goes on, and so must its threads' waits. An exit that
// finishes the interpreter has stopped the main thread first (threading's
// shutdown), whenever threading is in use at all. When that cannot be told,
// the gate closes: at a real exit a thread that comes back could take the
// process down.
bool interpreter_is_finishing() {
    try {
        nb::object threading = stdlib_attr("sys", "modules").attr("get")("threading");
        if (threading.is_none()) return true;
        return !nb::cast<bool>(threading.attr("main_thread")().attr("is_alive")());
    } catch (const nb::python_error&) {
        return true;
    } catch (const nb::cast_error&) {
        return true;
    }
}

}  // namespace

namespace gil_detail {

PyThreadState*& released_here() noexcept {
    thread_local PyThreadState* state = nullptr;
    return state;
}

PyThreadState* give_up() noexcept {
    PyThreadState* state = PyEval_SaveThread();
    released_here() = state;
    return state;
}

void take_back(PyThreadState* state) noexcept {
    released_here() = nullptr;
    Gate::gate().take_back(state);
}

}  // namespace gil_detail

void close_gil_gate_at_exit(nb::handle module) {
    Gate::gate();  // made now, so that the fork handler is in place before any wait
    // The handler itself does nothing: the interpreter drops every exit
    // handler with its arguments once it has run them all, whatever their
    // order, and the token's destructor then closes the gate. So a request
    // made by any exit handler, on any thread, still completes.
    nb::object token = check(PyCapsule_New(&Gate::gate(), "pyglue.gil_gate", [](PyObject*) {
        PendingErrorGuard keep_pending_error;
        if (interpreter_is_finishing()) Gate::gate().close();
    }));
    nb::object handler = make_callable(
        {"_close_gil_gate", {arg("token")}, [](Call&) -> nb::object { return nb::none(); }}, module.attr("__name__"));
    stdlib_attr("atexit", "register")(handler, token);
}

}  // namespace pyglue
