// Python values as the handlers read them: text, truth and mappings, each with
// the errors Python would raise for them.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cronvane {

namespace nb = nanobind;

// The concatenation of the given str objects.
nb::str join(std::initializer_list<nb::handle> parts);

// str(value).
nb::str text_of(nb::handle value);

// Loose truth (bool(value)); raises what __bool__ raises.
bool is_true(nb::handle value);

// isinstance(value, collections.abc.Mapping).
bool is_mapping(nb::handle value);

}  // namespace cronvane
