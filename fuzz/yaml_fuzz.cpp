// libFuzzer target for the YAML reader: any byte string must come back as an
// object or as a Python exception, never as a crash, a leak of C++ exceptions
// or a pending Python error after a result.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "yaml_reader.hpp"

namespace nb = nanobind;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        nb::object result = spawnlet::yaml::safe_load(text, "<fuzz>", spawnlet::yaml::Source::Text);
        if (PyErr_Occurred()) {
            std::fprintf(stderr, "result returned with an exception pending\n");
            std::abort();
        }
    } catch (const nb::python_error&) {
        // Any Python exception is an acceptable answer.
    }
    if (PyErr_Occurred()) {
        std::fprintf(stderr, "exception left pending\n");
        std::abort();
    }
    return 0;
}
