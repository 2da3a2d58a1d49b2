// query_runs: announce the task, then a heartbeat every 15 seconds on the
// console and in the schedule log until the user presses Ctrl+C.
#include "console.hpp"
#include "handlers.hpp"
#include "interop.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "run_log.hpp"
#include "service.hpp"

namespace cronvane {

using pyglue::check;
using pyglue::stdlib_attr;

namespace {

constexpr int kHeartbeatSeconds = 15;

// The agent of the first entry whose id equals schedule_id, or "unknown".
nb::str watched_agent(nb::handle schedule_id) {
    nb::object schedules = run_to_completion(service_operation("list_schedules")());
    nb::object entries = check(PyObject_GetIter(schedules.ptr()));
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        nb::object entry = nb::steal(next);
        nb::object id = entry.attr("get")("id");
        nb::object same = check(PyObject_RichCompare(id.ptr(), schedule_id.ptr(), Py_EQ));
        if (is_true(same)) return agent_from_endpoint(entry.attr("get")("endpoint", nb::str("")));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::str("unknown");
}

// One cycle's console line and log line; a failed log write is reported and
// the watch goes on.
void heartbeat(nb::handle agent_id) {
    nb::str line = join({nb::str("timestamp: "), local_timestamp(), nb::str("  process: "), agent_id,
                         nb::str("  health")});
    console_print(markup_line({"[green]✔ ", shown(line), "[/green]"}));
    try {
        append_to_schedule_log(join({line, nb::str("\n")}));
    } catch (nb::python_error& log_err) {
        if (!pyglue::is_ordinary_error(log_err)) throw;
        console_print(markup_line({"[dim red]写入日志失败: ", shown(log_err.value()), "[/dim red]"}));
    }
    // An interrupt that arrived during the native write is raised here.
    pyglue::check_status(PyErr_CheckSignals());
}

}  // namespace

void watch_task(nb::handle schedule_id) {
    nb::str agent_id = watched_agent(schedule_id);
    console_print(
        markup_line({"🔍 [cyan]开始监控任务 ", shown(schedule_id), " (Agent: ", shown(agent_id), ")[/cyan]"}));
    console_print("[dim]每 15 秒更新一次，记录日志至 scheduler_auto.log。按 Ctrl+C 退出。[/dim]\n");
    try {
        for (;;) {
            heartbeat(agent_id);
            stdlib_attr("time", "sleep")(kHeartbeatSeconds);
        }
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
    }
    console_print("\n[yellow]监控已停止。[/yellow]");
}

}  // namespace cronvane
