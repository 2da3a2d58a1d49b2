// Exact-type argument checks.
//
// Arguments are checked with `type(x) is T` (a bool is not an int, a tuple is
// not a list) and a mismatch raises TypeError naming the argument, the expected
// type and the given type, e.g. "kb_names must be list, not tuple".
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// Raises TypeError unless type(value) is exactly `expected`.
void require_exact(nb::handle value, PyTypeObject* expected, const char* arg);

// As require_exact, but None is accepted too (optional arguments).
void require_exact_or_none(nb::handle value, PyTypeObject* expected, const char* arg);

inline void require_str(nb::handle v, const char* arg) { require_exact(v, &PyUnicode_Type, arg); }
inline void require_int(nb::handle v, const char* arg) { require_exact(v, &PyLong_Type, arg); }
inline void require_bool(nb::handle v, const char* arg) { require_exact(v, &PyBool_Type, arg); }
inline void require_list(nb::handle v, const char* arg) { require_exact(v, &PyList_Type, arg); }
inline void require_dict(nb::handle v, const char* arg) { require_exact(v, &PyDict_Type, arg); }
inline void require_optional_str(nb::handle v, const char* arg) {
    require_exact_or_none(v, &PyUnicode_Type, arg);
}
inline void require_optional_dict(nb::handle v, const char* arg) {
    require_exact_or_none(v, &PyDict_Type, arg);
}

// Raises TypeError "<subject> must be <expected>, not <type of value>", for
// checks the require_* family does not cover ("params must be dict, list or
// None, not int", "header names and values must be str, not bytes").
[[noreturn]] void raise_type_mismatch(std::string_view subject, std::string_view expected, nb::handle value);

// The short type name that Python's own messages use ("tuple", "NoneType").
const char* given_type_name(nb::handle value);

}  // namespace pyglue
