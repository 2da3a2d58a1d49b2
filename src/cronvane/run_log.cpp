#include "run_log.hpp"

#include <cerrno>
#include <string>

#include "interop.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/interrupts.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/utf8.hpp"
#include "schedule_log.hpp"

namespace cronvane {

nb::str local_timestamp() {
    nb::object now = pyglue::stdlib_attr("time", "localtime")();
    return text_of(pyglue::stdlib_attr("time", "strftime")("%Y-%m-%d %H:%M:%S", now));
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
    int failure = 0;
    // Other threads of the host may run while the disk is busy or a FIFO waits
    // for its reader; `record` (and so the UTF-8 buffer) stays alive in the
    // caller.
    pyglue::without_gil(
        [&] { failure = append_record(native.c_str(), utf8, pyglue::python_signals_allow_retry); });
    // Ctrl+C while blocked: the KeyboardInterrupt its handler raised.
    if (failure == EINTR && PyErr_Occurred()) throw nb::python_error();
    if (failure) pyglue::raise_os_error(failure, path);
}

}  // namespace cronvane
