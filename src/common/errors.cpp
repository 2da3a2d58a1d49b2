// Raising Python errors from C++, translating C++ exceptions into Python
// ones, and keeping a pending exception aside (see errors.hpp).
#include "pyglue/errors.hpp"

#include <cerrno>

#include "pyglue/utf8.hpp"

namespace pyglue {

namespace {

// The exception handed to the translating function below.
thread_local std::exception_ptr exception_to_translate;

}  // namespace

PyObject* take_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void set_pending_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (!exception) return PyErr_Restore(nullptr, nullptr, nullptr);
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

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

void close_quietly(nb::handle closable) noexcept {
    if (!closable.is_valid()) return;
    PendingErrorGuard keep_error;
    PyObject* result = PyObject_CallMethod(closable.ptr(), "close", nullptr);
    if (result) Py_DECREF(result);
    else PyErr_Clear();
}

void raise_error(PyObject* kind) {
    PyErr_SetNone(kind);
    throw nb::python_error();
}

void raise_error(PyObject* kind, std::string_view message) {
    // A message is never the reason an error fails to be raised.
    raise_error(kind, to_str(message, Utf8Policy::Replace));
}

void raise_error(PyObject* kind, nb::handle value) {
    // Called, not set with PyErr_SetObject, which would spread a tuple over
    // the arguments.
    raise_instance(check(PyObject_CallOneArg(kind, value.ptr())));
}

void raise_instance(nb::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

void raise_os_error(int error, nb::handle path, const char* description) {
    nb::object filename = check(PyOS_FSPath(path.ptr()));
    if (!description) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        throw nb::python_error();
    }
    // OSError(errno, text, filename) picks the subclass for errno itself.
    raise_instance(check(PyObject_CallFunction(PyExc_OSError, "isO", error, description, filename.ptr())));
}

}  // namespace pyglue
