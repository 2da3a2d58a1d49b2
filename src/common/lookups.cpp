#include "pyglue/lookups.hpp"

#include <string>
#include <string_view>

#include "pyglue/errors.hpp"
#include "pyglue/module.hpp"
#include "pyglue/utf8.hpp"

namespace pyglue {

namespace {

// True when the ImportError `error` is about `module` (or a package above
// it) not being there, rather than about an import inside it.
bool names_module_or_package(nb::handle error, std::string_view module) {
    nb::object missing = attr_or_none(error, "name");
    if (!PyUnicode_Check(missing.ptr())) return false;
    const std::string name = to_utf8(missing, Utf8Policy::Strict);
    return module == name || (module.starts_with(name) && module[name.size()] == '.');
}

// Raises an error of the class of `error`, with its name and path, whose
// message adds who needs `module`.`name` and `remedy`.
[[noreturn]] void raise_with_remedy(nb::handle error, const char* module, const char* name, const char* remedy) {
    nb::object needed_by = check(PyModule_GetNameObject(this_module().get().ptr()));
    nb::object text = nb::str("{} ({} needs {}.{}{})").format(nb::str(error), needed_by, module, name, remedy);
    nb::handle kind = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    raise_instance(kind(text, nb::arg("name") = attr_or_none(error, "name"), nb::arg("path") = attr_or_none(error, "path")));
}

}  // namespace

nb::object import_required(const char* module, const char* name, const char* remedy) {
    PyObject* imported = PyImport_ImportModule(module);
    if (!imported) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        nb::python_error failure;  // taken, and cleared
        if (!names_module_or_package(failure.value(), module)) throw failure;
        raise_with_remedy(failure.value(), module, name, remedy);
    }
    nb::object found = nb::steal(imported);
    nb::object value = optional_attr(found, name);
    if (value.is_valid()) return value;
    // What the statement says of a name its module lacks.
    nb::object file = attr_or_none(found, "__file__");
    nb::object where = file.is_none() ? nb::str("unknown location") : nb::str(file);
    nb::object message = nb::str("cannot import name '{}' from '{}' ({})").format(name, module, where);
    nb::object error = nb::handle(PyExc_ImportError)(message, nb::arg("name") = module, nb::arg("path") = file);
    raise_with_remedy(error, module, name, remedy);
}

nb::object stdlib_attr(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

nb::object optional_attr(nb::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

nb::object attr_or_none(nb::handle obj, const char* name) {
    nb::object value = optional_attr(obj, name);
    return value.is_valid() ? value : nb::none();
}

}  // namespace pyglue
