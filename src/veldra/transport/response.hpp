// Response: the answer to one request. Built without touching Python beyond
// the object itself; headers, content and text become Python objects only
// when they are first read.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace veldra::transport {

namespace nb = nanobind;

// What came back, moved into a Response.
struct ResponseData {
    std::string http_version;  // of the status line: "HTTP/1.1"
    int status_code = 0;
    std::string reason;
    std::string url;
    std::string header_block;  // raw header lines of the final response
    std::string body;
};

void register_response(nb::module_& m);

// A new Response object that owns `data`.
nb::object make_response(ResponseData&& data);

}  // namespace veldra::transport
