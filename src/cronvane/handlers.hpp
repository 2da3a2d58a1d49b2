// The operations of ScheduleHandler, called with their arguments already bound
// (module.cpp takes care of arity and keywords). Each returns nothing and
// reports its outcome by printing.
#pragma once

#include <nanobind/nanobind.h>

namespace cronvane {

namespace nb = nanobind;

void list_tasks();
void create_task(nb::handle name, nb::handle agent, nb::handle cron, nb::handle message);
void delete_task(nb::handle schedule_id);
void trigger_task(nb::handle schedule_id);

// Watches one task until the user interrupts it.
void watch_task(nb::handle schedule_id);

// Appends the record of a finished run to the schedule log.
void log_run_result(nb::handle run_output, nb::handle agent);

}  // namespace cronvane
