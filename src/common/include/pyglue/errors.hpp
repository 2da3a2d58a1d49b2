// Exception plumbing between the C API and C++.
//
// A failing C API call leaves a Python exception pending; `check` turns it into
// nanobind's `python_error`, which owns the exception object (type, value and
// traceback) and is restored unchanged when it leaves a bound function.
#pragma once

#include <exception>
#include <string_view>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// Steals a new reference returned by the C API, or throws the pending exception.
inline nb::object check(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// For C API calls that report failure with -1.
inline int check_status(int status) {
    if (status < 0) throw nb::python_error();
    return status;
}

// Sets the Python error for the C++ exception being handled (call it inside a
// catch block). Every native entry point goes through this one translation:
// nanobind's, with any translator registered with it (a python_error is
// restored unchanged).
void raise_current_exception() noexcept;

// As raise_current_exception, for an exception kept aside.
void raise_exception(std::exception_ptr failure) noexcept;

// Raising a Python exception from C++: each of these sets it and throws
// nb::python_error, which every native entry point and coroutine restores as
// it is. The one way to raise, from any context: a bound function, a native
// coroutine resumed by the event loop, or a callback of libcurl's. (C API slot
// functions, which report failure by their return value, set the error and
// return, as the C API asks.)

// Raises `kind` (an exception class) without arguments, as `raise kind`.
[[noreturn]] void raise_error(PyObject* kind);

// Raises `kind` with `message` (UTF-8) as its one argument.
[[noreturn]] void raise_error(PyObject* kind, std::string_view message);

// Raises kind(value): a message already made as a str, or any other single
// argument (the key of a KeyError, a tuple included).
[[noreturn]] void raise_error(PyObject* kind, nb::handle value);

// Raises the exception instance `error` as it is.
[[noreturn]] void raise_instance(nb::handle error);

// Raises the OSError a failing os call on `path` (any path-like) raises for
// the errno value `error`: the subclass Python gives for it (FileNotFoundError,
// PermissionError, IsADirectoryError, ...), os.fspath(path) as its filename and
// strerror(error) as its text, or `description` in place of that text.
[[noreturn]] void raise_os_error(int error, nb::handle path, const char* description = nullptr);

// The pending exception taken out as one instance, its traceback attached: a
// new reference, or nullptr when none is pending. With set_pending_exception,
// the one place that takes an exception out of the interpreter's error state
// and puts one back: PyErr_GetRaisedException/SetRaisedException on 3.12 and
// later, their equivalent on 3.11.
PyObject* take_pending_exception() noexcept;

// Makes `exception` (an instance, or nullptr for none; the reference is
// stolen) the pending exception, its __traceback__ as the traceback.
void set_pending_exception(PyObject* exception) noexcept;

// Keeps a pending exception aside while cleanup code calls into Python, and puts
// it back afterwards, so cleanup on an error path cannot clobber or lose it.
class PendingErrorGuard {
  public:
    PendingErrorGuard() noexcept : exception_(take_pending_exception()) {}
    ~PendingErrorGuard() {
        if (exception_) set_pending_exception(exception_);
    }
    PendingErrorGuard(const PendingErrorGuard&) = delete;
    PendingErrorGuard& operator=(const PendingErrorGuard&) = delete;

  private:
    PyObject* exception_;
};

// obj.close() on a path that is already failing or cleaning up: an error of
// close() itself is dropped, and an error in flight is kept. Nothing is done
// for an invalid handle.
void close_quietly(nb::handle closable) noexcept;

// True when `error` (a caught python_error) is one of the exceptions that must
// never be swallowed by "catch ordinary errors" code: KeyboardInterrupt,
// SystemExit, GeneratorExit and other non-Exception BaseExceptions.
inline bool is_ordinary_error(const nb::python_error& error) {
    return PyErr_GivenExceptionMatches(error.type().ptr(), PyExc_Exception) != 0;
}

}  // namespace pyglue
