// Headers: the header fields of a Response as a read-only mapping whose keys
// match case-insensitively ("Content-Type" and "content-type" are one key).
#pragma once

#include <nanobind/nanobind.h>

#include "transport/wire.hpp"

namespace veldra::transport {

void register_headers(nanobind::module_& m);

// A new Headers object over `fields` (names lower-cased, in arrival order).
nanobind::object make_headers(wire::Pairs&& fields);

}  // namespace veldra::transport
