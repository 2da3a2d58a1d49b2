// The entry point of a native module: PYGLUE_MODULE(name, m) { ... } in place
// of NB_MODULE.
//
// The module is created and initialised through nanobind as NB_MODULE does,
// but an exception that stops the initialisation reaches the importer
// unchanged, as it would from a Python module's top level: a missing host
// module stays the ModuleNotFoundError (with .name) that import raised, a
// failing path resolution its OSError. (NB_MODULE replaces every such error
// with a generic ImportError.) C++ exceptions go through the one translation
// of pyglue::raise_current_exception.
#pragma once

#include <nanobind/nanobind.h>

#include "pyglue/errors.hpp"

// The macro below repeats NB_MODULE's steps through nanobind's detail
// namespace, which carries no compatibility promise: a nanobind release other
// than the one it was checked against must be checked again before it builds.
static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1,
              "PYGLUE_MODULE mirrors NB_MODULE of nanobind 3.1: compare it with this release's nb_defs.h");

#define PYGLUE_MODULE(name, variable)                                                          \
    static void pyglue_##name##_init(nanobind::module_);                                       \
    static int pyglue_##name##_exec(PyObject* m) {                                             \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);               \
        if (!nanobind::detail::internals) return -1;                                           \
        try {                                                                                  \
            pyglue_##name##_init(nanobind::borrow<nanobind::module_>(m));                      \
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
