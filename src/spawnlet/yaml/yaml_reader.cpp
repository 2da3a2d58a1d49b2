// Placeholder body; the reader proper follows.
#include "yaml_reader.hpp"

namespace nb = nanobind;

namespace spawnlet::yaml {

nb::object safe_load(std::string_view, std::string_view) {
    throw nb::value_error("YAML reader not built yet");
}

void register_yaml(nb::module_&) {}

}  // namespace spawnlet::yaml
