// __version__ of every module, found when it is first asked for (the module's
// __getattr__), since importlib.metadata costs tens of milliseconds to import.
#include "pyglue/module.hpp"

#include <string>

#include <nanobind/stl/string.h>

#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue {

namespace {

// Both from pyproject.toml, by CMake.
constexpr const char* distribution_name = PYGLUE_DISTRIBUTION_NAME;
constexpr const char* built_version = PYGLUE_BUILT_VERSION;

// The version of the installed distribution when this module's file is one of
// its files; an invalid object otherwise (a build in the source tree, files
// merged into a host tree without their metadata, metadata of another copy).
nb::object installed_version(nb::handle module) {
    try {
        nb::object distribution = stdlib_attr("importlib.metadata", "distribution")(distribution_name);
        nb::object file = module.attr("__file__");
        // Where the distribution would hold the file: core.spawnlet's at
        // "core/spawnlet.cpython-311-x86_64-linux-gnu.so" below its root.
        const std::string name = nb::cast<std::string>(module.attr("__name__"));
        const size_t last_dot = name.rfind('.');
        std::string relative = last_dot == std::string::npos ? "" : name.substr(0, last_dot + 1);
        for (char& c : relative)
            if (c == '.') c = '/';
        relative += nb::cast<std::string>(stdlib_attr("os.path", "basename")(file));
        nb::object located = distribution.attr("locate_file")(relative);
        if (PyObject_IsTrue(stdlib_attr("os.path", "samefile")(located, file).ptr()) == 1)
            return distribution.attr("version");
    } catch (nb::python_error& error) {
        if (!is_ordinary_error(error)) throw;  // not installed, or not from there: the built version
    } catch (const nb::cast_error&) {
        // a __name__ or __file__ that is not text: no file to look for
    }
    return nb::object();
}

nb::object module_getattr(Call& call) {
    nb::handle name = call[0];
    nb::object module_name = call.function.attr("__module__");
    PyObject* found = PyImport_GetModule(module_name.ptr());  // sys.modules, without importing
    if (!found && PyErr_Occurred()) throw nb::python_error();
    nb::object module = found ? nb::steal(found) : nb::none();
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "__version__") == 0) {
        nb::object version = module.is_none() ? nb::object() : installed_version(module);
        if (!version.is_valid()) version = nb::str(built_version);
        if (!module.is_none()) module.attr("__version__") = version;  // found once
        return version;
    }
    nb::object message = nb::str("module '{}' has no attribute '{}'").format(module_name, name);
    raise_instance(nb::handle(PyExc_AttributeError)(message, nb::arg("name") = name, nb::arg("obj") = module));
}

}  // namespace

void add_version_lookup(nb::module_ module) { def(module, {"__getattr__", {arg("name")}, module_getattr}); }

}  // namespace pyglue
