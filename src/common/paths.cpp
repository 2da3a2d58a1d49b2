#include "pyglue/paths.hpp"

#include <dlfcn.h>

#include "pyglue/args.hpp"
#include "pyglue/errors.hpp"

namespace pyglue {

namespace {

nb::object pathlib_path_type() { return nb::module_::import_("pathlib").attr("Path"); }

}  // namespace

nb::object to_pathlib(const std::filesystem::path& path) {
    const std::string& native = path.native();
    nb::object text = check(PyUnicode_DecodeFSDefaultAndSize(native.data(), Py_ssize_t(native.size())));
    return pathlib_path_type()(text);
}

std::filesystem::path to_native_path(nb::handle pathlike) {
    PyObject* encoded = nullptr;
    // PyUnicode_FSConverter applies os.fspath and encodes str with the
    // file-system encoding; bytes pass through.
    if (!PyUnicode_FSConverter(pathlike.ptr(), &encoded)) throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    return std::filesystem::path(
        std::string(PyBytes_AS_STRING(encoded), size_t(PyBytes_GET_SIZE(encoded))));
}

nb::object require_path(nb::handle value, const char* arg) {
    nb::object path_type = pathlib_path_type();
    if (check_status(PyObject_IsInstance(value.ptr(), path_type.ptr()))) return nb::borrow(value);
    bool accepted = PyUnicode_Check(value.ptr());
    if (!accepted && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__fspath__")) {
        nb::object text = check(PyOS_FSPath(value.ptr()));  // errors of __fspath__ itself pass on
        accepted = PyUnicode_Check(text.ptr());
    }
    if (!accepted) raise_type_mismatch(arg, "str or os.PathLike", value);
    return path_type(value);
}

nb::object resolved_pathlib(nb::handle pathlike) {
    return pathlib_path_type()(pathlike).attr("resolve")();
}

std::optional<std::filesystem::path> own_library_file() {
    Dl_info info{};
    // Any address inside this shared object identifies it.
    if (dladdr(reinterpret_cast<const void*>(&own_library_file), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return std::nullopt;
    return std::filesystem::path(info.dli_fname);
}

nb::object own_library_file_resolved() {
    auto file = own_library_file();
    if (!file) return nb::none();
    return to_pathlib(*file).attr("resolve")();
}

}  // namespace pyglue
