// The UTF-8 text of a str, read where C++ code needs bytes.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "pyglue/errors.hpp"

namespace pyglue {

namespace nb = nanobind;

// The UTF-8 bytes of the str `text`, kept by the str itself: valid for as long
// as `text` lives. Raises UnicodeEncodeError for a lone surrogate (and
// TypeError for anything but a str).
inline std::string_view utf8_view(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, size_t(size)};
}

// As utf8_view, copied: for text kept beyond the str.
inline std::string utf8_string(nb::handle text) { return std::string(utf8_view(text)); }

// As utf8_string, for text that goes into a message: a lone surrogate,
// which UTF-8 cannot hold, is written escaped ("\udc80") rather than failing.
std::string utf8_for_message(nb::handle text);

}  // namespace pyglue
