#include "service.hpp"

#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/module.hpp"

namespace cronvane {

using pyglue::check;
using pyglue::check_status;

nb::object run_to_completion(nb::handle awaitable) { return pyglue::stdlib_attr("asyncio", "run")(awaitable); }

void refuse_running_loop(const char* call, const char* arguments) {
    try {
        pyglue::stdlib_attr("asyncio", "get_running_loop")();
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_RuntimeError)) return;  // no loop running here: the handler may make one
        throw;
    }
    pyglue::raise_error(PyExc_RuntimeError,
                        std::string(call) + "() cannot be called from a running event loop: it runs the scheduler "
                        "service on a loop of its own; call it from a worker thread, as in "
                        "await asyncio.to_thread(" + call + arguments + ")");
}

nb::object service_operation(const char* operation) {
    return pyglue::this_module().attr("schedule_manager").attr(operation);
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

}  // namespace cronvane
