#include "pyglue/errors.hpp"

namespace pyglue {

namespace {

// The exception handed to the translating function below.
thread_local std::exception_ptr exception_to_translate;

}  // namespace

void raise_exception(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error& error) {
        error.restore();
        return;
    } catch (...) {
    }
    // nanobind translates what escapes one of its own functions; its list of
    // translators is not reachable otherwise. So the exception is rethrown
    // inside a tiny nanobind function, which hands it to that list.
    // Made per use (C++ exceptions are rare): a function kept until exit would
    // be reported by nanobind as leaked.
    nb::object rethrower;
    try {
        rethrower = nb::cpp_function([]() {
            std::exception_ptr pending = std::move(exception_to_translate);
            std::rethrow_exception(pending);
        });
    } catch (...) {
        PyErr_NoMemory();
        return;
    }
    exception_to_translate = failure;
    PyObject* result = PyObject_CallNoArgs(rethrower.ptr());
    exception_to_translate = nullptr;
    if (result) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_SystemError, "C++ exception was not translated");
    }
}

void raise_current_exception() noexcept { raise_exception(std::current_exception()); }

}  // namespace pyglue
