// list, create, delete and trigger.
#include <vector>

#include "console.hpp"
#include "handlers.hpp"
#include "interop.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/visible_text.hpp"
#include "service.hpp"

namespace cronvane {

using namespace nb::literals;
using pyglue::check;
using pyglue::stdlib_attr;

namespace {

// get(key, default) on a schedule entry.
nb::object entry_value(nb::handle entry, const char* key, nb::handle fallback) {
    return entry.attr("get")(key, fallback);
}

// A table cell that shows the value's text as it is: rich would read a plain
// str as markup ("[未命名]", or a name such as "a[/b]"); control characters
// show as escapes.
nb::object literal_cell(nb::handle value) {
    return stdlib_attr("rich.text", "Text")(pyglue::visible_text(text_of(value)));
}

nb::object task_table() {
    nb::object table = stdlib_attr("rich.table", "Table")(
        "title"_a = "⏰ Agent 调度任务列表", "box"_a = stdlib_attr("rich.box", "ROUNDED"),
        "show_lines"_a = true);
    table.attr("add_column")("任务 ID", "style"_a = "cyan", "no_wrap"_a = true);
    table.attr("add_column")("名称", "style"_a = "green");
    table.attr("add_column")("Cron 表达式", "style"_a = "yellow");
    table.attr("add_column")("目标 Agent", "style"_a = "magenta");
    table.attr("add_column")("状态", "style"_a = "dim");
    table.attr("add_column")("时区", "style"_a = "dim");
    return table;
}

void add_task_row(nb::handle table, nb::handle entry) {
    nb::str not_available("N/A");
    nb::object id = entry_value(entry, "id", not_available);
    nb::object name = entry_value(entry, "name", nb::str("[未命名]"));
    nb::object cron = entry_value(entry, "cron_expr", not_available);
    nb::object agent = agent_from_endpoint(entry_value(entry, "endpoint", nb::str("")));
    nb::object disabled = entry_value(entry, "disabled", nb::bool_(false));
    nb::object status = nb::str(is_true(disabled) ? "❌ 禁用" : "✅ 启用");
    nb::object zone = entry_value(entry, "timezone", nb::str("UTC"));
    table.attr("add_row")(literal_cell(id), literal_cell(name), literal_cell(cron), literal_cell(agent),
                          literal_cell(status), literal_cell(zone));
}

// The task name with every character removed that is not an ASCII letter or
// digit, white space, ".", "_" or "-", then trimmed of white space ("white
// space" as str.isspace() has it).
nb::str adjusted_task_name(nb::handle name) {
    PyObject* text = name.ptr();
    pyglue::check_status(PyUnicode_READY(text));
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);

    std::vector<Py_UCS4> kept;
    kept.reserve(size_t(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_word || c == '.' || c == '_' || c == '-' || Py_UNICODE_ISSPACE(c)) kept.push_back(c);
    }
    size_t begin = 0, end = kept.size();
    while (begin < end && Py_UNICODE_ISSPACE(kept[begin])) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(kept[end - 1])) --end;
    return nb::steal<nb::str>(
        check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data() + begin, Py_ssize_t(end - begin)))
            .release());
}

}  // namespace

void list_tasks() {
    nb::object schedules = run_to_completion(service_operation("list_schedules")());
    if (!is_true(schedules) || !PyList_Check(schedules.ptr())) {
        console_print("ℹ️ [yellow]当前没有任何定时任务。[/yellow]");
        return;
    }
    nb::object table = task_table();
    // Walk a snapshot: rendering code must not see the list change under it.
    nb::object entries = check(PyList_GetSlice(schedules.ptr(), 0, PyList_GET_SIZE(schedules.ptr())));
    for (nb::handle entry : nb::borrow<nb::list>(entries)) {
        if (is_mapping(entry)) add_task_row(table, entry);
    }
    console_print(table);
}

void create_task(nb::handle name, nb::handle agent, nb::handle cron, nb::handle message) {
    nb::object current_user = stdlib_attr("getpass", "getuser")();

    nb::str safe_name = adjusted_task_name(name);
    if (nb::len(safe_name) == 0) {
        nb::object seconds = check(PyNumber_Long(stdlib_attr("time", "time")().ptr()));
        safe_name = join({nb::str("task_"), agent, nb::str("_"), text_of(seconds)});
    }
    if (PyUnicode_Compare(safe_name.ptr(), name.ptr()) != 0) {
        console_print(markup_line({"[dim yellow]⚠️  任务名称包含非法字符，已自动调整为: ", shown(safe_name), "[/dim yellow]"}));
    }
    console_print(markup_line({"🚀 [cyan]正在为 Agent [bold]", shown(agent), "[/bold] 创建定时任务...[/cyan]"}));

    nb::object result = run_to_completion(service_operation("create_schedule")(
        "name"_a = safe_name, "agent_id"_a = agent, "cron_expr"_a = cron, "message"_a = message,
        "user_id"_a = current_user));

    if (is_true(result)) {
        console_print(markup_line({"✅ [green]定时任务 [bold]", shown(name), "[/bold] 创建成功！[/green]"}));
        // A true result that is not a mapping (the service said yes without
        // details) has no id to show rather than failing after the creation.
        nb::object id = is_mapping(result) ? result.attr("get")("id") : nb::none();
        console_print(markup_line({"   [dim]任务 ID: ", shown(id), "[/dim]"}));
    } else {
        console_print("❌ [red]任务创建失败，请检查 Agent 是否存在且 server 已启动。[/red]");
    }
}

namespace {

// One service operation on a schedule id, its outcome printed: the id and
// `done_markup` when the service answers true, `failed_markup` otherwise.
void run_on_schedule(const char* operation, nb::handle schedule_id, const char* done_markup,
                     const char* failed_markup) {
    nb::object result = run_to_completion(service_operation(operation)(schedule_id));
    if (is_true(result))
        console_print(markup_line({"✅ [green]任务 ", shown(schedule_id), done_markup}));
    else
        console_print(failed_markup);
}

}  // namespace

void delete_task(nb::handle schedule_id) {
    run_on_schedule("delete_schedule", schedule_id, " 已成功删除。[/green]", "❌ [red]删除任务失败。[/red]");
}

void trigger_task(nb::handle schedule_id) {
    run_on_schedule("trigger_schedule", schedule_id, " 触发指令已发送。[/green]", "❌ [red]手动触发失败。[/red]");
}

}  // namespace cronvane
