// AgentSpec: a real dataclass (so dataclasses.fields / asdict / replace, ==,
// repr and pickling behave as the host expects), made by dataclasses itself at
// import, with the three operations that load the agent's code file attached
// as native methods.
#include <string>

#include "agent_files.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/module.hpp"
#include "pyglue/paths.hpp"
#include "spawnlet.hpp"

namespace spawnlet {

namespace {

using namespace nb::literals;

constexpr const char* kModuleNamePrefix = "morvo_agent_";

// Path.exists() for the path-like `path`, raising what it raises.
bool path_exists(nb::handle path) {
    const std::string native = fs_bytes(path);
    const files::Existence found = files::probe(native);
    if (found.error) pyglue::raise_os_error(found.error, path);
    return found.exists;
}

// "morvo_agent_" + the name of the directory holding the record's agent.yaml.
nb::object module_name_for(nb::handle record) {
    nb::object path = pyglue::require_path(record.attr("path"), "path");
    nb::object directory_name = path.attr("parent").attr("name");
    return pyglue::check(PyUnicode_Concat(nb::str(kModuleNamePrefix).ptr(), directory_name.ptr()));
}

// Loads module_path as a fresh module through importlib.util as it is now.
// The module is never entered in sys.modules and nothing is cached.
nb::object load_module(pyglue::Call& call) {
    nb::handle self = call.self;
    nb::object module_path = self.attr("module_path");
    if (!pyglue::check_status(PyObject_IsTrue(module_path.ptr()))) return nb::none();
    if (!path_exists(module_path)) return nb::none();

    nb::object name = module_name_for(self);
    nb::module_::import_("importlib.util");  // make sure the submodule is loaded
    nb::object util = nb::module_::import_("importlib").attr("util");
    nb::object spec = util.attr("spec_from_file_location")(name, module_path);
    if (spec.is_none() || spec.attr("loader").is_none()) return nb::none();
    nb::object module = util.attr("module_from_spec")(spec);
    spec.attr("loader").attr("exec_module")(module);
    return module;
}

// The one procedure behind create_agent and create_workflow: the module's
// factory, called with the record's config, wins (its result is returned as
// it is); otherwise the module's ready object, if it is an instance of the
// host's base class (read from this module at call time).
nb::object build_from_module(nb::handle self, const char* factory_name, const char* ready_name,
                             const char* base_class_name) {
    nb::object module = self.attr("_load_module")();
    if (module.is_none()) return nb::none();
    nb::object factory = pyglue::attr_or_none(module, factory_name);
    if (PyCallable_Check(factory.ptr())) return factory(self.attr("config"));
    nb::object ready = pyglue::attr_or_none(module, ready_name);
    nb::object base_class = pyglue::this_module().attr(base_class_name);
    if (pyglue::check_status(PyObject_IsInstance(ready.ptr(), base_class.ptr()))) return ready;
    return nb::none();
}

nb::object create_agent(pyglue::Call& call) {
    return build_from_module(call.self, "create_agent", "agent", "BaseAgent");
}

nb::object create_workflow(pyglue::Call& call) {
    return build_from_module(call.self, "create_workflow", "workflow", "BaseWorkflow");
}

nb::object make_field_spec(const char* name, nb::handle type) { return nb::make_tuple(name, type); }

nb::object make_field_spec(const char* name, nb::handle type, nb::handle field_fn, nb::handle default_value) {
    return nb::make_tuple(name, type, field_fn("default"_a = default_value));
}

}  // namespace

void register_agent_spec(nb::module_& m) {
    nb::object dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    nb::object path_type = nb::module_::import_("pathlib").attr("Path");
    nb::object optional_path = nb::module_::import_("typing").attr("Optional")[path_type];

    nb::list fields;
    fields.append(make_field_spec("name", str_type));
    fields.append(make_field_spec("path", path_type));
    fields.append(make_field_spec("config", dict_type));
    fields.append(make_field_spec("description", str_type, field, nb::str("")));
    fields.append(make_field_spec("module_path", optional_path, field, nb::none()));
    fields.append(make_field_spec("mode", str_type, field, nb::str("")));

    // Functions placed in the class namespace bind like Python methods.
    nb::dict ns;
    nb::object module_name = m.attr("__name__");
    ns["__module__"] = module_name;
    ns["__doc__"] =
        "One discovered agent: display name, its agent.yaml, the parsed configuration, a "
        "description, its agent.py (or None) and its run mode (\"workflow\" runs it as a workflow).";
    const pyglue::Callable methods[] = {
        {"_load_module", {}, load_module,
         "Load agent.py afresh as module \"morvo_agent_<directory>\" (not entered in sys.modules); "
         "None when there is no code file or no loader for it.",
         pyglue::Kind::Method},
        {"create_agent", {}, create_agent,
         "The agent built by agent.py: create_agent(config) if callable, else its `agent` if it is "
         "a BaseAgent, else None.",
         pyglue::Kind::Method},
        {"create_workflow", {}, create_workflow,
         "The workflow built by agent.py: create_workflow(config) if callable, else its `workflow` "
         "if it is a BaseWorkflow, else None.",
         pyglue::Kind::Method},
    };
    for (const pyglue::Callable& method : methods)
        ns[method.name] = pyglue::make_callable(method, module_name, "AgentSpec");

    nb::object make_dataclass = dataclasses.attr("make_dataclass");
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on make_dataclass sets __module__ from its caller's frame, which
    // here is the importer's: name the module, so pickle finds the class.
    m.attr("AgentSpec") = make_dataclass("AgentSpec", fields, "namespace"_a = ns, "module"_a = module_name);
#else
    m.attr("AgentSpec") = make_dataclass("AgentSpec", fields, "namespace"_a = ns);
#endif
}

}  // namespace spawnlet
