#include "interop.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/interrupts.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/utf8.hpp"
#include "pyglue/visible_text.hpp"
#include "markup.hpp"
#include "schedule_log.hpp"

namespace cronvane {

using pyglue::check;
using pyglue::check_status;
using pyglue::stdlib_attr;

pyglue::ModuleHandle this_module;

void console_print(nb::handle renderable) { this_module.attr("console").attr("print")(renderable); }

void console_print(const char* markup) { console_print(nb::str(markup)); }

nb::str text_of(nb::handle value) { return nb::steal<nb::str>(check(PyObject_Str(value.ptr())).release()); }

nb::str markup_line(std::initializer_list<LinePiece> pieces) {
    std::vector<nb::object> values;  // keep the values' UTF-8 alive
    std::vector<MarkupPiece> parts;
    for (const LinePiece& piece : pieces) {
        if (piece.markup) {
            parts.push_back({piece.markup, false});
            continue;
        }
        // surrogatepass: a value that is not valid Unicode text still prints
        // as the console would print it on its own.
        nb::str text = pyglue::visible_text(text_of(piece.value));
        nb::object utf8 = check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        parts.push_back({std::string_view(PyBytes_AS_STRING(utf8.ptr()), size_t(PyBytes_GET_SIZE(utf8.ptr()))), true});
        values.push_back(std::move(utf8));
    }
    std::string markup = compose_markup(parts);
    return nb::steal<nb::str>(
        check(PyUnicode_DecodeUTF8(markup.data(), Py_ssize_t(markup.size()), "surrogatepass")).release());
}

nb::str join(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(part);
    nb::object empty = nb::str("");
    return nb::steal<nb::str>(check(PyUnicode_Join(empty.ptr(), pieces.ptr())).release());
}

bool is_true(nb::handle value) { return check_status(PyObject_IsTrue(value.ptr())) == 1; }

bool is_mapping(nb::handle value) {
    nb::object mapping = stdlib_attr("collections.abc", "Mapping");
    return check_status(PyObject_IsInstance(value.ptr(), mapping.ptr())) == 1;
}

nb::object run_to_completion(nb::handle awaitable) { return stdlib_attr("asyncio", "run")(awaitable); }

nb::object service_operation(const char* operation) {
    return this_module.attr("schedule_manager").attr(operation);
}

nb::str agent_from_endpoint(nb::handle endpoint) {
    if (PyUnicode_Check(endpoint.ptr())) {
        nb::str slash("/");
        if (check_status(PySequence_Contains(endpoint.ptr(), slash.ptr())) == 1) {
            nb::object pieces = check(PyUnicode_Split(endpoint.ptr(), slash.ptr(), -1));
            if (PyList_GET_SIZE(pieces.ptr()) > 2) return nb::borrow<nb::str>(PyList_GET_ITEM(pieces.ptr(), 2));
        }
    }
    return nb::str("unknown");
}

nb::str local_timestamp() {
    nb::object now = stdlib_attr("time", "localtime")();
    return text_of(stdlib_attr("time", "strftime")("%Y-%m-%d %H:%M:%S", now));
}

namespace {

nb::object schedule_log_path() {
    nb::object own_file = pyglue::own_library_file_resolved();
    if (own_file.is_none())
        pyglue::raise_error(PyExc_OSError, "the location of the schedule handlers module is unknown");
    return own_file.attr("parent").attr("parent").attr("joinpath")("scheduler_auto.log");
}

}  // namespace

void append_to_schedule_log(nb::handle record) {
    const std::string_view utf8 = pyglue::utf8_view(record);
    nb::object path = schedule_log_path();
    std::string native = pyglue::to_native_path(path).native();
    int failure;
    {
        // Other threads of the host may run while the disk is busy or a FIFO
        // waits for its reader; `record` (and so the UTF-8 buffer) stays alive
        // in the caller.
        nb::gil_scoped_release unlocked;
        failure = append_record(native.c_str(), utf8, pyglue::python_signals_allow_retry);
    }
    // Ctrl+C while blocked: the KeyboardInterrupt its handler raised.
    if (failure == EINTR && PyErr_Occurred()) throw nb::python_error();
    if (failure) pyglue::raise_os_error(failure, path);
}

}  // namespace cronvane
