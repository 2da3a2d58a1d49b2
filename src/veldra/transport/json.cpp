// Private hooks that expose the JSON codec to the test suite and benchmarks.
#include "transport/json.hpp"

namespace veldra::json {

namespace nb = nanobind;

void register_json(nb::module_& m) {
    m.def(
        "_json_loads", [](nb::bytes data) { return loads(std::string_view(data.c_str(), data.size())); },
        nb::arg("data"), "json.loads(data) for a bytes body, parsed natively.");
    // A buffer that other threads may resize while it is being read.
    m.def("_json_loads", [](nb::bytearray data) {
        return loads(std::string_view(data.c_str(), data.size()));
    }, nb::arg("data"));
    m.def(
        "_json_dumps",
        [](nb::handle obj) {
            std::string text = dumps(obj);
            return nb::bytes(text.data(), text.size());
        },
        nb::arg("obj").none(), "json.dumps(obj, allow_nan=False) as UTF-8 bytes, written natively.");
}

}  // namespace veldra::json
