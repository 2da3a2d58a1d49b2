// Session: the blocking twin of AsyncSession.
#pragma once

#include <nanobind/nanobind.h>

namespace veldra::transport {

void register_session(nanobind::module_& m);

struct SessionConfig;

// repr() of a session: "<Session base_url='https://host'>", the URL without
// any user:password part.
nanobind::object session_repr(const char* class_name, const SessionConfig& config);

}  // namespace veldra::transport
