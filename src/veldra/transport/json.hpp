// JSON codec of the transport: parses response bodies and serialises request
// bodies with the same results as the standard library's json module.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace veldra::json {

// json.loads(bytes) on a body: the same objects and the same errors
// (json.JSONDecodeError for bad JSON, UnicodeDecodeError for invalid UTF-8,
// RecursionError for nesting too deep to build). Raises nb::python_error.
// Call with the GIL held. Large bodies are copied, then parsed with the GIL
// released.
nanobind::object loads(std::string_view utf8);

// json.dumps(obj) with its default separators and ensure_ascii, except that
// NaN and the infinities raise ValueError: the wire must carry valid JSON.
// Unserialisable values raise TypeError with json's message. The result is
// ASCII (hence UTF-8) text ready to send. Raises nb::python_error.
std::string dumps(nanobind::handle obj);

// Adds the private hooks _json_loads(bytes) and _json_dumps(obj) -> bytes.
void register_json(nanobind::module_& m);

}  // namespace veldra::json
