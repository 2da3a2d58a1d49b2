// Conversions between UTF-8 text and str: the one place that decodes bytes
// into a str or encodes a str into bytes, each call naming its error policy.
//
// Text always goes by its length, never up to a NUL: an embedded NUL is kept.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// What happens to bytes that are not UTF-8 (decoding) or to a lone surrogate,
// which UTF-8 cannot hold (encoding); the names are Python's error handlers.
enum class Utf8Policy {
    Strict,            // UnicodeDecodeError / UnicodeEncodeError
    SurrogatePass,     // lone surrogates pass both ways, encoded as UTF-8 would encode them
    Replace,           // U+FFFD when decoding, "?" when encoding
    BackslashReplace,  // "\xff" when decoding, "\udc80" when encoding: text for messages
};

// --- UTF-8 to str ---------------------------------------------------------------------------

// The str of `utf8`: a new reference, or nullptr with a Python error set, for
// code that keeps the C API's return protocol (slot functions, builders).
PyObject* new_str(std::string_view utf8, Utf8Policy policy) noexcept;

// The str of `utf8`; raises UnicodeDecodeError only under Strict.
nb::str to_str(std::string_view utf8, Utf8Policy policy);

// --- str to UTF-8 ---------------------------------------------------------------------------

// The UTF-8 bytes of the str `text`, strictly, kept by the str itself: valid
// for as long as `text` lives. Raises UnicodeEncodeError for a lone surrogate
// and TypeError for anything but a str.
std::string_view utf8_view(nb::handle text);

// The UTF-8 bytes of the str `text`, copied. Raises UnicodeEncodeError (a
// lone surrogate) only under Strict, and TypeError for anything but a str.
std::string to_utf8(nb::handle text, Utf8Policy policy);

}  // namespace pyglue
