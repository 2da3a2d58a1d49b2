// core.spawnlet: agent records, their discovery under an agents tree, and the
// loading of an agent's code file.
#include <nanobind/nanobind.h>

#include "pyglue/module.hpp"

#include "spawnlet.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "yaml/yaml_reader.hpp"

namespace spawnlet {

std::string fs_bytes(nb::handle path) {
    nb::object text = pyglue::check(PyOS_FSPath(path.ptr()));
    if (PyBytes_Check(text.ptr()))
        return std::string(PyBytes_AS_STRING(text.ptr()), std::size_t(PyBytes_GET_SIZE(text.ptr())));
    nb::object encoded = pyglue::check(PyUnicode_EncodeFSDefault(text.ptr()));
    return std::string(PyBytes_AS_STRING(encoded.ptr()), std::size_t(PyBytes_GET_SIZE(encoded.ptr())));
}

}  // namespace spawnlet

PYGLUE_MODULE(spawnlet, m) {
    namespace nb = nanobind;
    m.doc() = "Agent records, their discovery under an agents tree, and the loading of agent code.";

    // The host's base classes are needed for the instance tests of
    // create_agent / create_workflow; without them the module cannot work,
    // so importing it fails, saying what the host must provide.
    m.attr("BaseAgent") = pyglue::import_required("base.agent", "BaseAgent", ", which the host provides");
    m.attr("BaseWorkflow") = pyglue::import_required("base.workflow", "BaseWorkflow", ", which the host provides");

    spawnlet::yaml::register_yaml(m);
    spawnlet::register_agent_spec(m);
    spawnlet::register_discovery(m);
}
