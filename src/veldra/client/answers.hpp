// Reading the server's JSON answers, the way every member of the client does.
#pragma once

#include <nanobind/nanobind.h>

namespace veldra::client {

namespace nb = nanobind;

// mapping.get(key, fallback), with Python's own error when `mapping` has no get.
nb::object member(nb::handle mapping, const char* key, nb::handle fallback);

// True when `value != 0` (Python comparison: 0.0 and False count as zero).
bool differs_from_zero(nb::handle value);

// The status check and then the parsed JSON body of a response.
nb::object checked_json(nb::handle response);

}  // namespace veldra::client
