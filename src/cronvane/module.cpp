// schedule.handlers.cronvane: the scheduler service binding, the shared
// console, the ScheduleHandler class and its instance.
//
// ScheduleHandler is an ordinary Python class (made with type()) whose
// operations are static native functions taking arguments like a Python `def`
// (CPython's argument errors, inspect.signature for an agent runtime that
// filters what it passes to a post-run hook).
#include <nanobind/nanobind.h>

#include "pyglue/module.hpp"

#include "handlers.hpp"
#include "service.hpp"
#include "pyglue/args.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"

namespace nb = nanobind;

namespace cronvane {
namespace {

using namespace nb::literals;
using pyglue::arg;
using pyglue::Call;

nb::object list_entry(Call&) {
    refuse_running_loop("ScheduleHandler.list", "");
    list_tasks();
    return nb::none();
}

nb::object create_entry(Call& call) {
    static constexpr const char* names[] = {"name", "agent", "cron", "message"};
    for (size_t i = 0; i < 4; ++i) pyglue::require_str(call[i], names[i]);
    refuse_running_loop("ScheduleHandler.create", ", name, agent, cron, message");
    create_task(call[0], call[1], call[2], call[3]);
    return nb::none();
}

constexpr char kDelete[] = "ScheduleHandler.delete";
constexpr char kTrigger[] = "ScheduleHandler.trigger";

// delete and trigger take one schedule id.
template <void (*Handler)(nb::handle), const char* Name>
nb::object schedule_id_entry(Call& call) {
    pyglue::require_str(call[0], "schedule_id");
    refuse_running_loop(Name, ", schedule_id");
    Handler(call[0]);
    return nb::none();
}

nb::object query_runs_entry(Call& call) {
    // limit and save are accepted for the command line's sake and unused.
    pyglue::require_str(call[0], "schedule_id");
    pyglue::require_int(call[1], "limit");
    refuse_running_loop("ScheduleHandler.query_runs", ", schedule_id");
    watch_task(call[0]);
    return nb::none();
}

nb::object auto_log_entry(Call& call) {
    // Whatever else the agent runtime passes lands in **kwargs, unused.
    log_run_result(call[0], call[1]);
    return nb::none();
}

std::vector<pyglue::Callable> operations() {
    using pyglue::Kind;
    return {
        {"list", {}, list_entry, "列出所有已配置的定时任务", Kind::StaticMethod},
        {"create", {arg("name"), arg("agent"), arg("cron"), arg("message")}, create_entry, "创建新的定时任务",
         Kind::StaticMethod},
        {"delete", {arg("schedule_id")}, schedule_id_entry<delete_task, kDelete>, "删除指定的定时任务", Kind::StaticMethod},
        {"trigger", {arg("schedule_id")}, schedule_id_entry<trigger_task, kTrigger>, "手动触发任务", Kind::StaticMethod},
        {"query_runs", {arg("schedule_id"), arg("limit", nb::int_(5)), arg("save", nb::bool_(false))},
         query_runs_entry, "查询任务状态并进入 15s 轮询监控模式", Kind::StaticMethod},
        {"auto_log_run_result", {arg("run_output"), arg("agent")}, auto_log_entry,
         "自动记录日志的 post_hook：Agent 在后台完成调度运行后，向 scheduler_auto.log 追加一条运行记录",
         Kind::StaticMethod, nullptr, "kwargs"},
    };
}

nb::object make_handler_class(nb::handle module_name) {
    nb::dict namespace_;
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = "ScheduleHandler";
    namespace_["__doc__"] = "调度器逻辑处理器：处理 CLI 与调度 API 的交互";
    for (pyglue::Callable& operation : operations()) {
        const char* name = operation.name;
        namespace_[name] = pyglue::make_callable(std::move(operation), module_name, "ScheduleHandler");
    }
    return nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))("ScheduleHandler", nb::tuple(), namespace_);
}

}  // namespace
}  // namespace cronvane

PYGLUE_MODULE(cronvane, m) {
    using namespace cronvane;
    m.doc() = "调度器命令处理：定时任务的列出、创建、删除、触发，运行监控与运行结果自动记录";

    // Bound in this order; the import fails if the scheduler service or rich
    // is missing, saying so.
    m.attr("schedule_manager") =
        pyglue::import_required("schedule.schedule", "schedule_manager", ", the host's scheduler service");
    m.attr("console") = pyglue::import_required("rich.console", "Console", ": pip install rich")();
    nb::object handler_class = make_handler_class(m.attr("__name__"));
    m.attr("ScheduleHandler") = handler_class;
    m.attr("cronvane") = handler_class();
}
