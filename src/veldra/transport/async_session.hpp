// AsyncSession: HTTP on libcurl's multi socket interface, driven by the
// asyncio loop that awaits each request, with no threads of its own.
#pragma once

#include <nanobind/nanobind.h>

namespace veldra::transport {

// Adds AsyncSession (and the private class of its loop drivers) to `m`.
void register_async_session(nanobind::module_& m);

}  // namespace veldra::transport
