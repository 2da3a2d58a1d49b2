// C++20 coroutines as Python coroutine objects.
//
// Two rules bind every coroutine body:
// - Take parameters BY VALUE (nb::object, std::string, ...). The frame outlives
//   the call that created it, so references and string_views would dangle.
// - Move the awaited object in: co_await await_python(std::move(x)), or pass a
//   temporary. A body that keeps it makes a reference cycle (Task -> coroutine
//   -> awaited future -> Task) through its locals, which the collector cannot
//   see, so the cycle is never collected.
//
// A native async method is written as a C++ coroutine returning
// pyglue::Coroutine and handed to Python with to_python():
//
//     pyglue::Coroutine fetch_impl(nb::object session, nb::object path) {
//         nb::object response = co_await pyglue::await_python(session.attr("get")(path));
//         co_return response.attr("json")();
//     }
//
//     nb::object fetch(nb::object self, nb::object path) {
//         pyglue::require_str(path, "path");        // checks run at the call ...
//         return pyglue::to_python(fetch_impl(self.attr("client"), path),
//                                  "Client.fetch");  // ... the body runs when awaited
//     }
//
// What Python sees is an object with the whole coroutine protocol: __await__,
// send, throw, close, the am_send slot and __next__; it is registered as a
// collections.abc.Coroutine, so asyncio.run, create_task, gather, wait_for,
// ensure_future and asyncio.iscoroutine accept it, as does `await` in Python code.
//
// Behaviour:
// - Lazy: nothing of the body runs before the first send()/__next__. An object
//   that is dropped without ever being started (awaited, sent into, thrown
//   into or closed) does no work and warns as a Python coroutine does:
//   RuntimeWarning "coroutine '<qualname>' was never awaited".
// - `co_await pyglue::await_python(x)` accepts any Python awaitable (a future, a
//   task, a Python coroutine, another native coroutine, anything with
//   __await__). The awaitable's iterator is driven like `yield from` does: what
//   it yields goes up to the Task unchanged, values sent and exceptions thrown
//   into this coroutine go down to it. When it finishes, its result is the value
//   of the co_await; when it raises, the exception surfaces at the co_await as
//   nb::python_error, which the body may catch or let propagate. Cancellation is
//   exactly that: the Task throws CancelledError, the awaited future sees it
//   first, then the body.
// - co_return of an nb::object finishes the coroutine; the value reaches the
//   awaiting code through StopIteration (tuples and exception instances
//   included, unwrapped correctly). An exception escaping the body is raised to
//   the awaiting code unchanged (CancelledError, KeyboardInterrupt and
//   SystemExit included); a C++ exception is translated as nanobind translates
//   it in a bound function. A StopIteration escaping the body becomes
//   RuntimeError("coroutine raised StopIteration"), as in Python.
// - Awaiting a finished coroutine again raises
//   RuntimeError("cannot reuse already awaited coroutine").
// - close() half-way closes the awaited sub-iterator (which sends GeneratorExit
//   into a Python coroutine and leaves a future as it is) and then destroys the
//   C++ frame: the destructors of the body's locals are its cleanup. No
//   GeneratorExit is raised inside the C++ body. Dropping a suspended object
//   does the same (without calling close on the sub-iterator, which is released
//   and cleans up on its own). The object takes part in garbage collection
//   through what it holds itself (the awaited iterator and the result); the
//   body's own locals and parameters are invisible to the collector (hence the
//   second rule above).
//
// Further rules for coroutine bodies:
// - Check arguments in the plain function that creates the coroutine, not in
//   the body: errors there are raised at the call, before any awaitable exists.
// - The body always runs with the GIL held, on the thread that drives it.
// - repr() is "<{label} coroutine {qualname}>"; __qualname__ and __name__ are
//   set from `qualname`. The label is set once per module with
//   set_coroutine_label() (default "native").
#pragma once

#include <coroutine>
#include <exception>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// These types hold nanobind objects, whose visibility is hidden; so are they.
#define PYGLUE_CORO_HIDDEN __attribute__((visibility("hidden")))

// The return type of a native coroutine body.
class PYGLUE_CORO_HIDDEN Coroutine {
  public:
    struct promise_type {
        // Declared so the promise is no aggregate: C++20 would otherwise
        // initialise its members from the coroutine's parameters.
        promise_type() noexcept {}

        // The awaited Python iterator while the body is suspended on it.
        nb::object sub_iterator;
        // Outcome of the last finished await, handed to the body on resume:
        // either a value, or an exception instance.
        nb::object await_value;
        nb::object await_error;
        // Outcome of the body.
        nb::object result;
        std::exception_ptr failure;

        Coroutine get_return_object() noexcept {
            return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept { failure = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Coroutine(Coroutine&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Coroutine& operator=(Coroutine&&) = delete;
    Coroutine(const Coroutine&) = delete;
    ~Coroutine();

    // Gives up ownership of the frame (to_python takes it over).
    Handle release() noexcept {
        Handle h = handle_;
        handle_ = nullptr;
        return h;
    }

  private:
    explicit Coroutine(Handle h) noexcept : handle_(h) {}
    Handle handle_;
};

// The awaiter of `co_await await_python(x)`. Only usable inside a Coroutine.
class PYGLUE_CORO_HIDDEN AwaitPython {
  public:
    explicit AwaitPython(nb::object awaitable) : awaitable_(std::move(awaitable)) {}
    AwaitPython(const AwaitPython&) = delete;
    AwaitPython& operator=(const AwaitPython&) = delete;
    bool await_ready() const noexcept { return false; }
    // Turns the awaitable into its iterator and hands it to the driver; resumes
    // at once (with the error) when the object is not awaitable.
    bool await_suspend(Coroutine::Handle h) noexcept;
    // The awaited result, or throws nb::python_error with the awaited error.
    nb::object await_resume();

  private:
    nb::object awaitable_;
    Coroutine::promise_type* promise_ = nullptr;
};

inline AwaitPython await_python(nb::handle awaitable) {
    return AwaitPython(nb::borrow(awaitable));
}
// Takes the reference over, so the frame no longer holds the awaitable.
inline AwaitPython await_python(nb::object&& awaitable) { return AwaitPython(std::move(awaitable)); }

// Wraps the coroutine into a new Python coroutine object that owns its frame,
// named `qualname` (UTF-8).
nb::object to_python(Coroutine&& coroutine, const char* qualname);

// As above, named by a str: a function's __qualname__ as it is now, which
// may be any str (a lone surrogate too).
nb::object to_python(Coroutine&& coroutine, nb::handle qualname);

// The word before "coroutine" in repr() of this module's coroutine objects.
// Call once at module initialisation; `label` must stay valid (a literal).
void set_coroutine_label(const char* label) noexcept;

// The Python type of these coroutine objects (created on first use).
PyTypeObject* coroutine_type();

}  // namespace pyglue
