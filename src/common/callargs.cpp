/*
 * Binds the arguments of a vectorcall-style call to a flat parameter list, and turns C++
 * exceptions into pending Python ones. bind_call places positional arguments, then keywords, then
 * checks the required ones; the result has one handle per parameter, null where an optional
 * argument was left out. It reports failures by throwing, so a C slot that uses it has to catch
 * them, which is where raise_current_exception fits.
 */
#include "pyglue/callargs.hpp"

#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/messages.hpp"

namespace pyglue {

namespace {

[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

std::string keyword_text(PyObject* key) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) throw nb::python_error();
    return std::string(utf8, size_t(size));
}

}  // namespace

std::vector<nb::handle> bind_call(const char* qualname, std::span<const Parameter> params,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  nb::dict* extra_keywords) {
    const size_t count = params.size();
    // Counts the leading run of required parameters, so `params` has to list them before the
    // optional ones.
    size_t required = 0;
    while (required < count && params[required].required) ++required;

    if (size_t(nargs) > count)
        raise_type_error(too_many_positional_message(qualname, required, count, size_t(nargs)));

    // The handles are borrowed from `args` and hold no references.
    std::vector<nb::handle> bound(count);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[size_t(i)] = args[i];

    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        size_t slot = count;
        for (size_t p = 0; p < count; ++p) {
            int same = PyUnicode_CompareWithASCIIString(key, params[p].name);
            if (same == 0) {
                slot = p;
                break;
            }
        }
        if (slot == count) {
            // A null `extra_keywords` means the signature takes no **kwargs.
            if (!extra_keywords)
                raise_type_error(unexpected_keyword_message(qualname, keyword_text(key)));
            check_status(PyDict_SetItem(extra_keywords->ptr(), key, value));
            continue;
        }
        // With `a` as the first parameter, f(1, a=2) finds slot 0 already filled.
        if (bound[slot].is_valid())
            raise_type_error(multiple_values_message(qualname, params[slot].name));
        bound[slot] = value;
    }

    std::vector<std::string> missing;
    // Collects all the missing names first, so one error lists them together.
    for (size_t p = 0; p < required; ++p)
        if (!bound[p].is_valid()) missing.emplace_back(params[p].name);
    if (!missing.empty()) raise_type_error(missing_arguments_message(qualname, missing));
    return bound;
}

void raise_current_exception() noexcept {
    try {
        // Needs an exception in flight: outside a catch block this would terminate the process.
        // Both nanobind types derive from std::exception, so their handlers have to stay above the
        // general one.
        throw;
    } catch (nb::python_error& error) {
        error.restore();
    } catch (nb::builtin_exception& error) {
        // Kinds without a case below end up as RuntimeError.
        PyObject* kind = PyExc_RuntimeError;
        switch (error.type()) {
            case nb::exception_type::type_error: kind = PyExc_TypeError; break;
            case nb::exception_type::value_error: kind = PyExc_ValueError; break;
            case nb::exception_type::key_error: kind = PyExc_KeyError; break;
            case nb::exception_type::index_error: kind = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: kind = PyExc_AttributeError; break;
            case nb::exception_type::import_error: kind = PyExc_ImportError; break;
            case nb::exception_type::stop_iteration: kind = PyExc_StopIteration; break;
            case nb::exception_type::buffer_error: kind = PyExc_BufferError; break;
            default: break;
        }
        PyErr_SetString(kind, error.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace pyglue
