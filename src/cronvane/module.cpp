// schedule.handlers.cronvane: the scheduler service binding, the shared
// console, the ScheduleHandler class and its instance.
//
// ScheduleHandler is an ordinary Python class (made with type()) whose
// operations are static native functions. They are raw fast-call functions
// carrying a text signature, so that they take arguments like a Python `def`
// (CPython's argument errors, inspect.signature for an agent runtime that
// filters what it passes to a post-run hook).
#include <array>

#include <nanobind/nanobind.h>

#include "handlers.hpp"
#include "interop.hpp"
#include "pyglue/args.hpp"
#include "pyglue/callargs.hpp"
#include "pyglue/errors.hpp"

namespace nb = nanobind;

namespace cronvane {
namespace {

using namespace nb::literals;
using pyglue::bind_call;
using pyglue::guarded_entry;
using pyglue::Parameter;

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* list_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        bind_call("ScheduleHandler.list", {}, args, nargs, kwnames);
        list_tasks();
        return nb::none();
    });
}

PyObject* create_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        static constexpr std::array<Parameter, 4> params{
            {{"name"}, {"agent"}, {"cron"}, {"message"}}};
        auto bound = bind_call("ScheduleHandler.create", params, args, nargs, kwnames);
        for (size_t i = 0; i < params.size(); ++i) pyglue::require_str(bound[i], params[i].name);
        create_task(bound[0], bound[1], bound[2], bound[3]);
        return nb::none();
    });
}

// delete and trigger take one schedule id.
template <void (*Handler)(nb::handle)>
PyObject* schedule_id_entry(const char* qualname, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded_entry([&] {
        static constexpr std::array<Parameter, 1> params{{{"schedule_id"}}};
        auto bound = bind_call(qualname, params, args, nargs, kwnames);
        pyglue::require_str(bound[0], "schedule_id");
        Handler(bound[0]);
        return nb::none();
    });
}

PyObject* delete_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return schedule_id_entry<delete_task>("ScheduleHandler.delete", args, nargs, kwnames);
}

PyObject* trigger_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return schedule_id_entry<trigger_task>("ScheduleHandler.trigger", args, nargs, kwnames);
}

PyObject* query_runs_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        // limit and save are accepted for the command line's sake and unused.
        static constexpr std::array<Parameter, 3> params{
            {{"schedule_id"}, {"limit", false}, {"save", false}}};
        auto bound = bind_call("ScheduleHandler.query_runs", params, args, nargs, kwnames);
        pyglue::require_str(bound[0], "schedule_id");
        if (bound[1].is_valid()) pyglue::require_int(bound[1], "limit");
        watch_task(bound[0]);
        return nb::none();
    });
}

PyObject* auto_log_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_entry([&] {
        static constexpr std::array<Parameter, 2> params{{{"run_output"}, {"agent"}}};
        nb::dict ignored;  // whatever else the agent runtime passes
        auto bound = bind_call("ScheduleHandler.auto_log_run_result", params, args, nargs, kwnames, &ignored);
        log_run_result(bound[0], bound[1]);
        return nb::none();
    });
}

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// PyMethodDef stores every kind of C function under the one PyCFunction type.
PyCFunction as_method(FastCall function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The docstrings start with the text signature CPython reads for inspect.
PyMethodDef operations[] = {
    {"list", as_method(list_entry), kFastCall,
     "list()\n--\n\n列出所有已配置的定时任务"},
    {"create", as_method(create_entry), kFastCall,
     "create(name, agent, cron, message)\n--\n\n创建新的定时任务"},
    {"delete", as_method(delete_entry), kFastCall,
     "delete(schedule_id)\n--\n\n删除指定的定时任务"},
    {"trigger", as_method(trigger_entry), kFastCall,
     "trigger(schedule_id)\n--\n\n手动触发任务"},
    {"query_runs", as_method(query_runs_entry),
     kFastCall, "query_runs(schedule_id, limit=5, save=False)\n--\n\n查询任务状态并进入 15s 轮询监控模式"},
    {"auto_log_run_result",
     as_method(auto_log_entry), kFastCall,
     "auto_log_run_result(run_output, agent, **kwargs)\n--\n\n"
     "自动记录日志的 post_hook：Agent 在后台完成调度运行后，向 scheduler_auto.log 追加一条运行记录"},
};

nb::object make_handler_class(nb::handle module_name) {
    nb::dict namespace_;
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = "ScheduleHandler";
    namespace_["__doc__"] = "调度器逻辑处理器：处理 CLI 与调度 API 的交互";
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))("ScheduleHandler", nb::tuple(),
                                                                          namespace_);
    for (PyMethodDef& def : operations) {
        // Bound to the class, as CPython binds a static method of a native type,
        // so that __qualname__ reads "ScheduleHandler.<name>".
        nb::object function = pyglue::check(PyCFunction_NewEx(&def, cls.ptr(), module_name.ptr()));
        nb::object static_method = pyglue::check(PyStaticMethod_New(function.ptr()));
        cls.attr(def.ml_name) = static_method;
    }
    return cls;
}

// from schedule.schedule import schedule_manager, with the error that
// statement raises when the name is missing.
nb::object import_schedule_manager() {
    nb::module_ service = nb::module_::import_("schedule.schedule");
    PyObject* manager = PyObject_GetAttrString(service.ptr(), "schedule_manager");
    if (manager) return nb::steal(manager);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(service, "__file__", nb::none());
    nb::object where = file.is_none() ? nb::str("unknown location") : nb::str(file);
    nb::object message = nb::str("cannot import name 'schedule_manager' from 'schedule.schedule' ({})").format(where);
    nb::object error = nb::borrow(PyExc_ImportError)(message, "name"_a = "schedule.schedule", "path"_a = file);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

}  // namespace
}  // namespace cronvane

NB_MODULE(cronvane, m) {
    using namespace cronvane;
    m.doc() = "调度器命令处理：定时任务的列出、创建、删除、触发，运行监控与运行结果自动记录";
    this_module.bind(m);

    // Bound in this order; the import fails if the scheduler service is missing.
    m.attr("schedule_manager") = import_schedule_manager();
    m.attr("console") = nb::module_::import_("rich.console").attr("Console")();
    nb::object handler_class = make_handler_class(m.attr("__name__"));
    m.attr("ScheduleHandler") = handler_class;
    m.attr("cronvane") = handler_class();
}
