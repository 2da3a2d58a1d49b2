// AsyncSession: HTTP on libcurl's multi socket interface, driven by the
// running asyncio loop (one add_reader for the driver's epoll set, call_soon,
// call_later), with no threads of its own.
#pragma once

#include <nanobind/nanobind.h>

namespace veldra::transport {

void register_async_session(nanobind::module_& m);

}  // namespace veldra::transport
