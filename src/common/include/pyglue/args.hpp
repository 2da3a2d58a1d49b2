// Exact-type argument checks: the one way a native function tests the type
// of what it was given.
//
// Arguments are checked with `type(x) is T` (a bool is not an int, a tuple is
// not a list) and a mismatch raises TypeError naming the argument, the expected
// type and the given type, e.g. "kb_names must be list, not tuple".
#pragma once

#include <initializer_list>
#include <string_view>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// True when type(value) is exactly `type`: the test behind every check below,
// and the one for code that branches on an argument's type.
inline bool is_exact(nb::handle value, PyTypeObject* type) { return Py_IS_TYPE(value.ptr(), type); }

// True when type(value) is exactly one of `types`.
bool is_exact_one_of(nb::handle value, std::initializer_list<PyTypeObject*> types);

// Raises TypeError unless type(value) is exactly `expected`. `arg` names the
// argument, or what is checked ("params keys").
void require_exact(nb::handle value, PyTypeObject* expected, std::string_view arg);

// As require_exact, but None is accepted too (optional arguments).
void require_exact_or_none(nb::handle value, PyTypeObject* expected, std::string_view arg);

// Raises TypeError "<arg> must be <expected>, not <type>" unless type(value)
// is exactly one of `types`. Where None is allowed, `expected` says so and the
// caller tests for None first.
void require_exact_one_of(nb::handle value, std::initializer_list<PyTypeObject*> types, std::string_view arg,
                          std::string_view expected);

inline void require_str(nb::handle v, std::string_view arg) { require_exact(v, &PyUnicode_Type, arg); }
inline void require_int(nb::handle v, std::string_view arg) { require_exact(v, &PyLong_Type, arg); }
inline void require_bool(nb::handle v, std::string_view arg) { require_exact(v, &PyBool_Type, arg); }
inline void require_list(nb::handle v, std::string_view arg) { require_exact(v, &PyList_Type, arg); }
inline void require_dict(nb::handle v, std::string_view arg) { require_exact(v, &PyDict_Type, arg); }
inline void require_optional_str(nb::handle v, std::string_view arg) {
    require_exact_or_none(v, &PyUnicode_Type, arg);
}
inline void require_optional_int(nb::handle v, std::string_view arg) { require_exact_or_none(v, &PyLong_Type, arg); }
inline void require_optional_dict(nb::handle v, std::string_view arg) {
    require_exact_or_none(v, &PyDict_Type, arg);
}

// Raises TypeError "<subject> must be <expected>, not <type of value>", for
// checks the require_* family does not cover ("params must be dict, list or
// None, not int", "header names and values must be str, not bytes").
[[noreturn]] void raise_type_mismatch(std::string_view subject, std::string_view expected, nb::handle value);

// The short type name that Python's own messages use ("tuple", "NoneType").
const char* given_type_name(nb::handle value);

}  // namespace pyglue
