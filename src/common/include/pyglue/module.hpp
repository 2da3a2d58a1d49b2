// The entry point of a native module: PYGLUE_MODULE(name, m) { ... } in place
// of NB_MODULE.
//
// The module is created and initialised through nanobind as NB_MODULE does,
// but an exception that stops the initialisation reaches the importer
// unchanged, as it would from a Python module's top level: a missing host
// module stays the ModuleNotFoundError (with .name) that import raised, a
// failing path resolution its OSError. (NB_MODULE replaces every such error
// with a generic ImportError.) C++ exceptions go through the one translation
// of pyglue::raise_current_exception. Every module gets its __version__ here,
// and its GIL gate is closed at exit (gil.hpp).
//
// Before the body runs, the module object is bound as pyglue::this_module(),
// where the module's code reads its own attributes at use time.
#pragma once

#include <nanobind/nanobind.h>

#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"

// The macro below repeats NB_MODULE's steps through nanobind's detail
// namespace, which carries no compatibility promise: a nanobind release other
// than the one it was checked against must be checked again before it builds.
static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1,
              "PYGLUE_MODULE mirrors NB_MODULE of nanobind 3.1: compare it with this release's nb_defs.h");

namespace pyglue {

// A module object kept so that its attributes can be read at use time (the
// host may replace them).
class ModuleHandle {
  public:
    void bind(nanobind::handle module) noexcept;
    // getattr(module, name) now; raises AttributeError as Python would.
    nanobind::object attr(const char* name) const;
    nanobind::handle get() const noexcept { return module_; }

  private:
    // A strong reference that is deliberately never released: the module lives
    // as long as the process in practice, and a C++ static destructor would run
    // after the interpreter has gone.
    PyObject* module_ = nullptr;
};

// The native module this code is linked into (every module has its own copy
// of pyglue), bound by PYGLUE_MODULE.
ModuleHandle& this_module();

// Gives the module its __version__ (version.cpp): the installed
// distribution's when the module file is one of its files, else the version it
// was built as.
void add_version_lookup(nanobind::module_ module);

// nanobind reports the objects still alive when the interpreter has finished.
// After an ordinary exit that is rarely a fault of the bindings: a daemon
// thread's frame, or a host's global kept to the end, holds them. The report
// is kept for Python's development mode (-X dev), where tests ask for it.
inline void report_leaks_in_dev_mode() noexcept {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    PyObject* dev_mode = flags ? PyObject_GetAttrString(flags, "dev_mode") : nullptr;
    nanobind::set_leak_warnings(dev_mode && PyObject_IsTrue(dev_mode) == 1);
    Py_XDECREF(dev_mode);
    PyErr_Clear();
}
}  // namespace pyglue

#define PYGLUE_MODULE(name, variable)                                                          \
    static void pyglue_##name##_init(nanobind::module_);                                       \
    static int pyglue_##name##_exec(PyObject* m) {                                             \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);               \
        if (!nanobind::detail::internals) return -1;                                           \
        pyglue::report_leaks_in_dev_mode();                                                    \
        try {                                                                                  \
            pyglue::this_module().bind(m);                                                     \
            pyglue_##name##_init(nanobind::borrow<nanobind::module_>(m));                      \
            pyglue::add_version_lookup(nanobind::borrow<nanobind::module_>(m));                \
            pyglue::close_gil_gate_at_exit(m);                                                 \
            return 0;                                                                          \
        } catch (...) {                                                                        \
            pyglue::raise_current_exception();                                                 \
            return -1;                                                                         \
        }                                                                                      \
    }                                                                                          \
    static PyObject* pyglue_##name##_def = nullptr;                                            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                       \
    extern "C" PyObject* PyInit_##name(void) {                                                 \
        nanobind::detail::init_singletons();                                                   \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                         \
        if (!pyglue_##name##_def)                                                              \
            pyglue_##name##_def =                                                              \
                NB_CALL(module_new)(#name, nullptr, (void*)pyglue_##name##_exec, NB_ABI_MINOR_TAG); \
        return pyglue_##name##_def;                                                            \
    }                                                                                          \
    void pyglue_##name##_init(nanobind::module_ variable)
