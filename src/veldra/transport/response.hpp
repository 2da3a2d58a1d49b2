// Response: the answer to one request. Built without touching Python beyond
// the object itself; headers, content and text become Python objects only
// when they are first read.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace veldra::transport {

namespace nb = nanobind;

struct ResponseData;

void register_response(nb::module_& m);

// A new Response object that owns `data`.
nb::object make_response(ResponseData&& data);

}  // namespace veldra::transport
