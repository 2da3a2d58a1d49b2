// Each request of both sessions on the logger "ops_know.veldra", as httpx logs
// its own on "httpx": once answered, at INFO,
//
//     HTTP Request: POST http://host/api/v1/retrieval "HTTP/1.1 200 OK"
//
// and, failed without an answer, at DEBUG with its error. The URL is the one
// sent, with its query and without any user:password part; no header is
// logged, so no Authorization value either. With logging off, a request
// costs one level check: Logger.isEnabledFor, which logging caches itself and
// clears on every setLevel and logging.disable.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "transport/request.hpp"

namespace veldra::transport {

// What the line names of a request, taken before the request is sent.
struct RequestLine {
    std::string method;
    std::string url;
};
RequestLine request_line(const RequestSpec& spec);

// Logs how the request ended: `result` is its Response when `answered`, else
// the error it failed with. Call with the GIL held, in the caller's context.
// A logging handler or filter that fails is reported as unraisable, so the
// request keeps its own outcome; KeyboardInterrupt and SystemExit pass on.
void log_exchange(const RequestLine& request, bool answered, nb::handle result);

}  // namespace veldra::transport
