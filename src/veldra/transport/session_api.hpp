// What Session and AsyncSession show Python alike: the constructor's
// parameters, the request methods (request, get, post) and repr().
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

#include "pyglue/callable.hpp"
#include "pyglue/native_class.hpp"
#include "transport/request.hpp"

namespace veldra::transport {

namespace nb = nanobind;

// The constructor's parameters: (base_url, *, headers, timeout,
// [max_keepalive_connections, max_connections,] max_response_size), the
// middle two for a session with a connection pool of its own.
std::vector<pyglue::Param> session_parameters(bool connection_limits);

// repr() of a session: "<Session base_url='https://host'>", the URL without
// any user:password part.
nb::object session_repr(nb::handle class_name, const SessionConfig& config);

// Sends one request of a session: (call, method, path, params, json, files, data).
using SendFunction = nb::object (*)(pyglue::Call&, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                                    nb::handle);

struct RequestDocs {
    const char* request;
    const char* get;
    const char* post;
};

// request, get, post (each sending through `Send`) and __repr__ of session
// class T, which has `const SessionConfig& config() const`.
template <class T, SendFunction Send>
std::vector<pyglue::Callable> session_methods(RequestDocs docs) {
    using pyglue::arg;
    using pyglue::Call;
    using pyglue::kwonly;
    using pyglue::Kind;
    const nb::object none = nb::none();
    return {
        {"request",
         {arg("method"), arg("path"), kwonly("params", none), kwonly("json", none), kwonly("files", none),
          kwonly("data", none)},
         [](Call& call) { return Send(call, call[0], call[1], call[2], call[3], call[4], call[5]); }, docs.request,
         Kind::Method},
        {"get", {arg("path"), kwonly("params", none)},
         [](Call& call) { return Send(call, nb::str("GET"), call[0], call[1], Py_None, Py_None, Py_None); },
         docs.get, Kind::Method},
        {"post", {arg("path"), kwonly("json", none), kwonly("files", none), kwonly("data", none)},
         [](Call& call) { return Send(call, nb::str("POST"), call[0], Py_None, call[1], call[2], call[3]); },
         docs.post, Kind::Method},
        {"__repr__", {},
         [](Call& call) {
             return session_repr(nb::type<T>().attr("__name__"), pyglue::native_self<T>(call).config());
         },
         nullptr, Kind::Method},
    };
}

}  // namespace veldra::transport
