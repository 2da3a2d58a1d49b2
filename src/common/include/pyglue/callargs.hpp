// Native entry points that take their arguments the way a Python `def` does.
//
// nanobind's dispatcher reports every arity or keyword problem with one
// generic "incompatible function arguments" message and gives no signature to
// `inspect`. Entry points that must behave like plain Python functions (named
// argument errors, inspect.signature for callers that filter keyword
// arguments) are raw METH_FASTCALL | METH_KEYWORDS functions instead, which
// bind their arguments with `bind_call` and run their body in `guarded_entry`.
#pragma once

#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// One positional-or-keyword parameter. Optional parameters come after the
// required ones, as in a Python signature.
struct Parameter {
    const char* name;
    bool required = true;
};

// Binds fast-call arguments to `params` as CPython binds them for a Python
// function called `qualname` (e.g. "ScheduleHandler.create"). Returns one
// borrowed handle per parameter, invalid for an optional parameter that was
// not given. Keywords that name no parameter go to `extra_keywords` when it is
// given (a `**kwargs` parameter); otherwise they are an error. Errors are
// TypeErrors with CPython's own texts ("... missing 1 required positional
// argument: 'name'", "... got an unexpected keyword argument 'x'").
std::vector<nb::handle> bind_call(const char* qualname, std::span<const Parameter> params,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  nb::dict* extra_keywords = nullptr);

// Sets the Python error for the C++ exception being handled (call it inside a
// catch block).
void raise_current_exception() noexcept;

// Runs the body of a native entry point: returns what it returns (a new
// reference), or nullptr with the Python error set if it throws.
template <class Body>
PyObject* guarded_entry(Body&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

}  // namespace pyglue
