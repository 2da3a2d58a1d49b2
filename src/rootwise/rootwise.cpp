// Settings module: decides the project root once, when first imported, makes it
// importable and publishes the default locations derived from it.
#include <nanobind/nanobind.h>

#include "pyglue/module.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/paths.hpp"

namespace nb = nanobind;

namespace {

constexpr long kDefaultServerPort = 18008;

struct RootDecision {
    nb::object project_root;
    bool env_consulted = false;  // env_root is published only then
    nb::object env_root;         // raw TALVEN_ROOT value, or None
};

RootDecision decide_project_root() {
    nb::module_ sys = nb::module_::import_("sys");

    // Packaged executables carry sys.frozen; its presence alone decides.
    if (nb::hasattr(sys, "frozen")) {
        RootDecision packaged;
        packaged.project_root = pyglue::resolved_pathlib(sys.attr("executable")).attr("parent");
        return packaged;
    }

    nb::object os = nb::module_::import_("os");
    RootDecision decision;
    decision.env_consulted = true;
    decision.env_root = os.attr("environ").attr("get")("TALVEN_ROOT");
    if (!decision.env_root.is_none() && nb::len(decision.env_root) > 0) {
        // The variable names the root itself, not a file inside it.
        decision.project_root = pyglue::resolved_pathlib(decision.env_root);
    } else if (nb::object own_file = pyglue::own_library_file_resolved(); !own_file.is_none()) {
        decision.project_root = own_file.attr("parent");
    } else {
        // The loader cannot say where this module lives: the working
        // directory is the root.
        decision.project_root = pyglue::resolved_pathlib(os.attr("getcwd")());
    }
    return decision;
}

void make_importable(nb::handle project_root) {
    nb::object root_text = nb::str(project_root);
    nb::object search_path = nb::module_::import_("sys").attr("path");
    if (pyglue::check_status(PySequence_Contains(search_path.ptr(), root_text.ptr())) == 0) {
        search_path.attr("insert")(0, root_text);
    }
}

}  // namespace

PYGLUE_MODULE(rootwise, m) {
    m.doc() = "全局变量初始化";

    // Values are published in this order; nothing is published if a step fails.
    RootDecision root = decide_project_root();
    nb::object project_root = root.project_root;
    m.attr("PROJECT_ROOT") = project_root;
    if (root.env_consulted) m.attr("env_root") = root.env_root;

    make_importable(project_root);

    auto join = [](nb::handle base, const char* part) { return base.attr("joinpath")(part); };
    nb::object agents_root = join(project_root, "agents");
    m.attr("AGENTS_ROOT") = agents_root;
    m.attr("DEFAULT_AGENT_PATH") = join(join(agents_root, "qa_agent"), "agent.yaml");
    m.attr("DEFAULT_SKILL_PATH") = join(project_root, "ops_skill");
    m.attr("DEFAULT_MCP_PATH") = join(join(project_root, "ops_mcp"), "mcp.json");
    nb::object data_root = join(project_root, "data");
    m.attr("DEFAULT_DATA_ROOT") = data_root;
    m.attr("DEFAULT_DB_PATH") = join(data_root, "morvo_storage.db");
    m.attr("DEFAULT_JSON_EXPORT_ROOT") = join(data_root, "json");
    m.attr("DEFAULT_LOG_PATH") = join(project_root, "log");

    nb::object port = nb::int_(kDefaultServerPort);
    m.attr("DEFAULT_SERVER_PORT") = port;
    m.attr("DEFAULT_BASE_URL") = nb::str("http://127.0.0.1:{}").format(port);
}
