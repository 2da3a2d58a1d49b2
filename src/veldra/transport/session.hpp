// Session: the blocking twin of AsyncSession.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

#include "pyglue/callable.hpp"

namespace veldra::transport {

void register_session(nanobind::module_& m);

struct SessionConfig;

// repr() of a session: "<Session base_url='https://host'>", the URL without
// any user:password part.
nanobind::object session_repr(const char* class_name, const SessionConfig& config);

// Sends one request of a session: (call, method, path, params, json, files, data).
using SendFunction = nanobind::object (*)(pyglue::Call&, nanobind::handle, nanobind::handle, nanobind::handle,
                                          nanobind::handle, nanobind::handle, nanobind::handle);

// The request, get and post methods both sessions have, each sending through
// `Send`.
template <SendFunction Send>
std::vector<pyglue::Callable> request_methods(const char* request_doc, const char* get_doc, const char* post_doc) {
    using pyglue::arg;
    using pyglue::Call;
    using pyglue::kwonly;
    const nanobind::object none = nanobind::none();
    return {
        {"request",
         {arg("method"), arg("path"), kwonly("params", none), kwonly("json", none), kwonly("files", none),
          kwonly("data", none)},
         [](Call& call) { return Send(call, call[0], call[1], call[2], call[3], call[4], call[5]); }, request_doc,
         pyglue::Kind::Method},
        {"get", {arg("path"), kwonly("params", none)},
         [](Call& call) { return Send(call, nanobind::str("GET"), call[0], call[1], Py_None, Py_None, Py_None); },
         get_doc, pyglue::Kind::Method},
        {"post", {arg("path"), kwonly("json", none), kwonly("files", none), kwonly("data", none)},
         [](Call& call) { return Send(call, nanobind::str("POST"), call[0], Py_None, call[1], call[2], call[3]); },
         post_doc, pyglue::Kind::Method},
    };
}

}  // namespace veldra::transport
