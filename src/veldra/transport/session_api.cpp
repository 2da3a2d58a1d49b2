// The constructor parameters and repr() that Session and AsyncSession share.
#include "transport/session_api.hpp"

#include <string>

#include "pyglue/errors.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

std::vector<pyglue::Param> session_parameters(bool connection_limits) {
    using pyglue::arg;
    using pyglue::kwonly;
    const nb::object none = nb::none();
    std::vector<pyglue::Param> params{arg("base_url", nb::str("")), kwonly("headers", none),
                                      kwonly("timeout", nb::float_(5.0))};
    // The optional pair goes in before max_response_size, which is therefore parameter 3 without
    // connection limits and parameter 5 with them; code that reads the arguments by index must
    // allow for both.
    if (connection_limits)
        params.insert(params.end(), {kwonly("max_keepalive_connections", none), kwonly("max_connections", nb::int_(100))});
    params.push_back(kwonly("max_response_size", nb::int_(kDefaultMaxResponseSize)));
    return params;
}

nb::object session_repr(nb::handle class_name, const SessionConfig& config) {
    const std::string url = wire::scrub_userinfo(config.base_url);
    nb::str shown(url.data(), url.size());
    // %U needs class_name to be a Python str; %R puts the URL through Python's repr(), which adds
    // the quotes and escapes.
    return pyglue::check(PyUnicode_FromFormat("<%U base_url=%R>", class_name.ptr(), shown.ptr()));
}

}  // namespace veldra::transport
