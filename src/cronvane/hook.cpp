// auto_log_run_result: the post-run hook that appends a record of a finished
// background run to the schedule log.
#include "handlers.hpp"
#include "interop.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/output.hpp"
#include "run_log.hpp"

namespace cronvane {

using pyglue::check;

namespace {

nb::str run_record(nb::handle run_output, nb::handle agent) {
    nb::str timestamp = local_timestamp();
    nb::object response = nb::str("无内容返回");
    nb::object input_message = nb::str("未知");

    if (is_true(run_output)) {
        if (nb::object content = pyglue::optional_attr(run_output, "content"); content.is_valid()) response = content;
        nb::object input = pyglue::optional_attr(run_output, "input");
        // Agno 2 and later hand over a RunInput, whose text is its input_content.
        if (input.is_valid() && !is_mapping(input)) {
            if (nb::object content = pyglue::optional_attr(input, "input_content"); content.is_valid()) input = content;
        }
        if (input.is_valid() && is_true(input)) {
            input_message = is_mapping(input) ? input.attr("get")("message", text_of(input)) : text_of(input);
        }
    }

    nb::str agent_id = text_of(agent.attr("id"));
    nb::object response_text = text_of(response).attr("strip")();
    nb::str newline("\n");
    return join({nb::str("--- 任务触发 [Agent: "), agent_id, nb::str("] ---"), newline,
                 nb::str("用户输入消息: "), text_of(input_message), newline,
                 nb::str("大模型返回了什么内容"), newline,
                 nb::str("timestamp: "), timestamp, nb::str("  health"), newline,
                 nb::str("event: 巡检已完成，报告存在: "), response_text, newline,
                 nb::str("----------------------------------------"), nb::str("\n\n")});
}

}  // namespace

void log_run_result(nb::handle run_output, nb::handle agent) {
    nb::str record = run_record(run_output, agent);
    try {
        append_to_schedule_log(record);
    } catch (nb::python_error& error) {
        if (!pyglue::is_ordinary_error(error)) throw;
        nb::str line = join({nb::str("[Schedule] 自动记录日志失败: "), text_of(error.value())});
        pyglue::print_line(line);
    }
}

}  // namespace cronvane
