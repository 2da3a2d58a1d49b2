// The parts of ops_know.veldra, each adding its names to the module.
#pragma once

#include <nanobind/nanobind.h>

namespace veldra {

// AsyncSession, Session, Response and the HTTP error classes.
void register_transport(nanobind::module_& m);

// Veldra, the knowledge-base client (binds VectorDb and Document too).
void register_client(nanobind::module_& m);

}  // namespace veldra
