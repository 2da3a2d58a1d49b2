// Parsing one agent.yaml into an AgentSpec, and discovering every agent one
// level below an agents root.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "agent_files.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/interrupts.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/module.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/utf8.hpp"
#include "spawnlet.hpp"
#include "yaml/yaml_reader.hpp"

namespace spawnlet {

namespace {

using namespace nb::literals;

// files::read_file without the GIL: other threads run while a slow disk or
// network file system keeps the read waiting, and Ctrl+C while it is blocked
// raises KeyboardInterrupt here, as open() would.
int read_agent_file(int at, const std::string& native, std::string& text) {
    int error = 0;
    pyglue::without_gil([&] { error = files::read_file_at(at, native, text, pyglue::python_signals_allow_retry); });
    if (error == EINTR && PyErr_Occurred()) throw nb::python_error();
    return error;
}

// The keys read from agent.yaml, interned once.
struct Keys {
    PyObject* agent = pyglue::kept_str("agent");
    PyObject* name = pyglue::kept_str("name");
    PyObject* description = pyglue::kept_str("description");
    PyObject* mode = pyglue::kept_str("mode");
};
const Keys& keys() {
    static const Keys& kept = pyglue::kept<Keys>();
    return kept;
}

// value of `mapping[key]`, or nullptr when absent (borrowed).
PyObject* lookup(nb::handle mapping, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// `agent_section.get(key, "")` with no section giving "" too.
nb::object section_text(nb::handle section, PyObject* key) {
    if (section.is_valid()) {
        if (PyObject* value = lookup(section, key)) return nb::borrow(value);
    }
    return nb::str("");
}

bool truthy(nb::handle value) { return pyglue::check_status(PyObject_IsTrue(value.ptr())) != 0; }

// The AgentSpec for the agent.yaml at `path` (a pathlib.Path; `native` is its
// bytes in the file-system encoding) whose content is `text`, as read.
// `code_file()`, asked once the configuration is read, gives the module_path:
// the Path of agent.py beside it, or None when there is none.
template <class CodeFile>
nb::object spec_from_text(nb::handle path, const std::string& native, std::string& text, CodeFile&& code_file) {
    // Read as text, like open(path, "r", encoding="utf-8"): decoded first, so
    // a decoding error counts its position in the file's bytes, "\r" included.
    if (text.find('\r') != std::string::npos) {
        pyglue::to_str(text, pyglue::Utf8Policy::Strict);
        files::translate_newlines(text);
    }
    nb::object config = yaml::safe_load(text, native, yaml::Source::File);  // named as a YAML error shows it

    if (!truthy(config)) config = nb::dict();
    if (!PyDict_Check(config.ptr()))
        pyglue::raise_error(PyExc_ValueError, nb::str("agent 配置格式错误: {}").format(path));

    nb::object section;  // invalid handle: no agent section
    if (PyObject* agent = lookup(config, keys().agent); agent && PyDict_Check(agent)) section = nb::borrow(agent);

    nb::object name;
    if (section.is_valid()) {
        if (PyObject* value = lookup(section, keys().name); value && truthy(value)) name = nb::borrow(value);
    }
    if (!name.is_valid()) name = path.attr("parent").attr("name");
    nb::object description = section_text(section, keys().description);
    nb::object mode = section_text(section, keys().mode);
    nb::object module_path = code_file();

    return pyglue::this_module().attr("AgentSpec")(name, path, config, description, module_path, mode);
}

// The agent.py Path for a probe of it: `make_path()` when it exists, None when
// not; a failing probe raises its OSError on that path.
template <class MakePath>
nb::object code_file_path(const files::Existence& probe, MakePath&& make_path) {
    if (probe.error) pyglue::raise_os_error(probe.error, make_path());
    return probe.exists ? nb::object(make_path()) : nb::none();
}

nb::object load_spec(nb::handle path, const std::string& native) {
    const files::Existence found = files::probe(native);
    if (found.error) pyglue::raise_os_error(found.error, path);
    if (!found.exists) pyglue::raise_error(PyExc_FileNotFoundError, nb::str("未找到 agent 配置文件: {}").format(path));
    std::string text;
    if (int error = read_agent_file(AT_FDCWD, native, text)) {
        if (error == files::kNotRegularFile) pyglue::raise_os_error(EINVAL, path, "Not a regular file");
        pyglue::raise_os_error(error, path);
    }
    return spec_from_text(path, native, text, [&] {
        return code_file_path(files::probe(files::sibling(native, "agent.py")),
                              [&] { return path.attr("with_name")("agent.py"); });
    });
}

nb::object load_agent_spec_from_yaml(pyglue::Call& call) {
    nb::object path = pyglue::require_path(call[0], "agent_yaml");
    return load_spec(path, fs_bytes(path));
}

// The function object of load_agent_spec_from_yaml as registered; discovery
// calls the module's attribute, and takes the direct native path while it is
// still this one.
PyObject* registered_loader = nullptr;

struct RootEntry {
    std::string native_name;
    nb::object name;  // str, decoded as os.fsdecode does
};

// Child paths the way Path.glob makes its results: in Python 3.11 it extends
// the parent's parsed parts by the entry's name (_make_child_relpath), which
// skips the parsing joinpath does; a name read from a directory holds no
// separator and is not "." or "..", so the two give equal paths. Where that
// method is missing, joinpath.
class ChildPaths {
    static constexpr const char* kFastChild = "_make_child_relpath";

public:
    explicit ChildPaths(nb::handle root) {
        static PyObject* const fast = pyglue::kept_str(kFastChild);
        static PyObject* const general = pyglue::kept_str("joinpath");
        method_ = pyglue::optional_attr(root, kFastChild).is_valid() ? fast : general;
    }
    nb::object child(nb::handle parent, nb::handle name) const {
        return pyglue::check(PyObject_CallMethodOneArg(parent.ptr(), method_, name.ptr()));
    }

private:
    PyObject* method_;
};

nb::object discover_agents(pyglue::Call& call) {
    nb::object root = pyglue::require_path(call[0], "agents_root");
    const std::string root_native = fs_bytes(root);
    nb::list specs;
    const files::Existence found = files::probe(root_native);
    if (found.error) pyglue::raise_os_error(found.error, root);
    if (!found.exists) return specs;
    // Every file below is reached from the root held open; a root that is no
    // directory or cannot be opened has no agents, as one that cannot be listed.
    const files::OpenDirectory root_dir(root_native);
    if (root_dir.fd() < 0) return specs;

    std::vector<RootEntry> entries;
    for (std::string& native_name : files::directory_entries(root_native)) {
        nb::object name = pyglue::check(
            PyUnicode_DecodeFSDefaultAndSize(native_name.data(), Py_ssize_t(native_name.size())));
        entries.push_back({std::move(native_name), std::move(name)});
    }
    // Path order: the paths differ only in the directory name, compared as
    // str by code point (sorted() on the paths gives the same).
    std::sort(entries.begin(), entries.end(), [](const RootEntry& a, const RootEntry& b) {
        return PyUnicode_Compare(a.name.ptr(), b.name.ptr()) < 0;
    });

    const ChildPaths paths(root);
    nb::str config_name("agent.yaml");
    nb::str code_name("agent.py");
    std::string text;
    for (const RootEntry& entry : entries) {
        // Keep Ctrl+C responsive over a large tree.
        pyglue::check_status(PyErr_CheckSignals());
        const std::string relative = files::join(entry.native_name, "agent.yaml");
        try {
            nb::object loader = pyglue::this_module().attr("load_agent_spec_from_yaml");
            if (loader.ptr() == registered_loader) {
                // Opening <entry>/agent.yaml is the test itself: an entry that
                // is no directory, holds no agent.yaml or cannot be read is
                // left out either way, so no separate existence test is made.
                if (read_agent_file(root_dir.fd(), relative, text) != 0) continue;
                nb::object folder = paths.child(root, entry.name);
                nb::object path = paths.child(folder, config_name);
                specs.append(spec_from_text(path, files::join(root_native, relative), text, [&] {
                    return code_file_path(files::probe_at(root_dir.fd(), files::join(entry.native_name, "agent.py")),
                                          [&] { return paths.child(folder, code_name); });
                }));
            } else {
                // A replaced parser gets exactly the paths the glob finds.
                if (!files::probe_at(root_dir.fd(), relative).exists) continue;
                specs.append(loader(paths.child(paths.child(root, entry.name), config_name)));
            }
        } catch (nb::python_error& error) {
            // A broken agent is left out silently; a stop request is not ours to swallow.
            if (!pyglue::is_ordinary_error(error)) throw;
        } catch (std::bad_alloc&) {
            // So is MemoryError: one agent too large to hold loses only itself.
        }
    }
    return specs;
}

}  // namespace

void register_discovery(nb::module_& m) {
    pyglue::def(m, {"load_agent_spec_from_yaml", {pyglue::arg("agent_yaml")}, load_agent_spec_from_yaml,
                    "Parse one agent.yaml into an AgentSpec."});
    // A strong reference, never released: the identity test above must not
    // match a later object that happens to reuse the address.
    registered_loader = m.attr("load_agent_spec_from_yaml").inc_ref().ptr();
    pyglue::def(m, {"discover_agents", {pyglue::arg("agents_root")}, discover_agents,
                    "AgentSpec records for every <agents_root>/*/agent.yaml, in directory-name order; "
                    "broken agents are left out silently."});
}

}  // namespace spawnlet
