// Node graph -> Python objects, with the results and error order of PyYAML's
// SafeConstructor.
#pragma once

#include <nanobind/nanobind.h>

#include "document.hpp"

namespace spawnlet::yaml {

// Builds the document's object (None for an empty stream). Throws MarkedError
// for constructor errors and nb::python_error for the errors the constructors
// let through from Python's own conversions (int(), float(), datetime...).
// Merge keys rewrite the graph, hence the mutable document.
nanobind::object construct_document(Document& doc);

}  // namespace spawnlet::yaml
