// What the handlers need of the interpreter: the module's own attributes read
// at call time, console printing with literal values, text building, the
// scheduler service calls, local time and the schedule log.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

#include "pyglue/output.hpp"

namespace cronvane {

namespace nb = nanobind;

// This module, for `schedule_manager` and `console` as they are now.
extern pyglue::ModuleHandle this_module;

// console.print(renderable) on the module's console.
void console_print(nb::handle renderable);

// console.print(markup) for a UTF-8 markup literal.
void console_print(const char* markup);

// A value shown as its text, exactly, inside a console line.
struct Shown {
    nb::handle value;
};
inline Shown shown(nb::handle value) { return {value}; }

// One piece of a console line: fixed markup (a UTF-8 literal) or a shown value.
struct LinePiece {
    LinePiece(const char* markup) : markup(markup) {}
    LinePiece(Shown shown) : value(shown.value) {}
    const char* markup = nullptr;
    nb::handle value;
};

// The markup of one console line made of these pieces, in order.
nb::str markup_line(std::initializer_list<LinePiece> pieces);

// The concatenation of the given str objects.
nb::str join(std::initializer_list<nb::handle> parts);

// str(value).
nb::str text_of(nb::handle value);

// Loose truth (bool(value)); raises what __bool__ raises.
bool is_true(nb::handle value);

// isinstance(value, collections.abc.Mapping).
bool is_mapping(nb::handle value);

// Runs an awaitable of the scheduler service to completion on an event loop
// made for this one call, and returns its result.
nb::object run_to_completion(nb::handle awaitable);

// schedule_manager.<operation>, looked up on the module now.
nb::object service_operation(const char* operation);

// The agent a task runs: the third "/"-separated piece of its endpoint when
// there are more than two, otherwise "unknown". A missing (None) or non-text
// endpoint has no agent either.
nb::str agent_from_endpoint(nb::handle endpoint);

// The local wall-clock time as "%Y-%m-%d %H:%M:%S".
nb::str local_timestamp();

// Appends `record` (a str, written as UTF-8) to scheduler_auto.log in the
// schedule directory, located afresh: two levels above this module's file with
// symbolic links resolved. Raises OSError (as open() would word it) or the
// encoding error on failure.
void append_to_schedule_log(nb::handle record);

}  // namespace cronvane
