// Session: the blocking twin of AsyncSession.
#pragma once

#include <nanobind/nanobind.h>

namespace veldra::transport {

void register_session(nanobind::module_& m);

}  // namespace veldra::transport
