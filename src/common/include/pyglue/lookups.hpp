// Call-time lookups, done the way Python code would do them, so that a host
// which replaces a module attribute or a standard library function sees the
// replacement used.
#pragma once

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// The attribute `name` of the standard-library (or any importable) module
// `module`, looked up now: `time.sleep`, `getpass.getuser`, ...
nb::object stdlib_attr(const char* module, const char* name);

// getattr(obj, name), or an invalid handle when the attribute does not exist
// (hasattr semantics: only AttributeError counts as absence, any other error
// raised while reading the attribute passes on).
nb::object optional_attr(nb::handle obj, const char* name);

// getattr(obj, name, None), with the same rule for absence.
nb::object attr_or_none(nb::handle obj, const char* name);

// `from module import name` for what this module cannot load without (the
// host's own modules, a distribution to install), raising what that
// statement raises. When what is missing is `module` itself, a package
// above it, or `name`, the message also says who needs what and `remedy`:
// "No module named 'base' (core.spawnlet needs base.agent.BaseAgent, which
// the host provides)"; the class, name and path stay the statement's. An
// error raised while the module runs (a failing import of its own) passes
// unchanged.
nb::object import_required(const char* module, const char* name, const char* remedy);

}  // namespace pyglue
