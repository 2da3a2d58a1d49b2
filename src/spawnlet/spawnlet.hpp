// Pieces of the core.spawnlet module, wired together in spawnlet.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include "pyglue/output.hpp"

namespace spawnlet {

namespace nb = nanobind;

// The module object itself: BaseAgent, BaseWorkflow and AgentSpec are read
// from its attributes at use time, so a host that replaces them is obeyed.
pyglue::ModuleHandle& this_module();

// AgentSpec, the agent record, with _load_module, create_agent and
// create_workflow.
void register_agent_spec(nb::module_& m);

// load_agent_spec_from_yaml and discover_agents.
void register_discovery(nb::module_& m);

}  // namespace spawnlet
