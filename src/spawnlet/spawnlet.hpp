// Pieces of the core.spawnlet module, wired together in spawnlet.cpp.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace spawnlet {

namespace nb = nanobind;

// os.fsencode(os.fspath(path)). Unlike the OS calls, keeps an embedded NUL:
// such a path names nothing, which the existence tests then report, as
// Path.exists() does.
std::string fs_bytes(nb::handle path);

// AgentSpec, the agent record, with _load_module, create_agent and
// create_workflow.
void register_agent_spec(nb::module_& m);

// load_agent_spec_from_yaml and discover_agents.
void register_discovery(nb::module_& m);

}  // namespace spawnlet
