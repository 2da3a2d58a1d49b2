// Private hooks that expose the JSON codec to the test suite and benchmarks.
#include "transport/json.hpp"

#include "pyglue/args.hpp"
#include "pyglue/callable.hpp"

namespace veldra::json {

namespace nb = nanobind;

void register_json(nb::module_& m) {
    pyglue::def(m, {"_json_loads", {pyglue::arg("data")},
                    [](pyglue::Call& call) -> nb::object {
                        nb::handle data = call[0];
                        if (PyBytes_CheckExact(data.ptr()))
                            return loads(std::string_view(PyBytes_AS_STRING(data.ptr()),
                                                          size_t(PyBytes_GET_SIZE(data.ptr()))));
                        // A bytearray: other threads may resize it while it is read.
                        if (PyByteArray_CheckExact(data.ptr()))
                            return loads(std::string_view(PyByteArray_AS_STRING(data.ptr()),
                                                          size_t(PyByteArray_GET_SIZE(data.ptr()))));
                        pyglue::raise_type_mismatch("data", "bytes or bytearray", data);
                    },
                    "json.loads(data) for a bytes body, parsed natively."});
    pyglue::def(m, {"_json_dumps", {pyglue::arg("obj")},
                    [](pyglue::Call& call) -> nb::object {
                        std::string text = dumps(call[0]);
                        return nb::bytes(text.data(), text.size());
                    },
                    "json.dumps(obj, allow_nan=False) as UTF-8 bytes, written natively."});
}

}  // namespace veldra::json
