// Printing and call-time lookups, done the way Python code would do them so
// that a host which replaces sys.stdout, a module attribute or a standard
// library function sees the replacement used.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// print(text): writes text and "\n" to sys.stdout as it is now. Like print(),
// does nothing when sys.stdout is None.
void print_line(std::string_view utf8_text);

// print(text) for a Python str.
void print_line(nb::handle text);

// The attribute `name` of the standard-library (or any importable) module
// `module`, looked up now: `time.sleep`, `getpass.getuser`, ...
nb::object stdlib_attr(const char* module, const char* name);

// getattr(obj, name), or an invalid handle when the attribute does not exist
// (hasattr semantics: only AttributeError counts as absence, any other error
// raised while reading the attribute passes on).
nb::object optional_attr(nb::handle obj, const char* name);

// getattr(obj, name, None), with the same rule for absence.
nb::object attr_or_none(nb::handle obj, const char* name);

// A native module's own module object, kept so that its attributes can be read
// at use time (the host may replace them). Bind it once in the module's init.
class ModuleHandle {
  public:
    void bind(nb::handle module) noexcept;
    // getattr(module, name) now; raises AttributeError as Python would.
    nb::object attr(const char* name) const;
    nb::handle get() const noexcept { return module_; }

  private:
    // A strong reference that is deliberately never released: the module lives
    // as long as the process in practice, and a C++ static destructor would run
    // after the interpreter has gone.
    PyObject* module_ = nullptr;
};

}  // namespace pyglue
