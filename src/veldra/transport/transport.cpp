// ops_know.veldra's HTTP transport: errors, Response, Session, AsyncSession.
#include <curl/curl.h>

#include "pyglue/errors.hpp"
#include "registration.hpp"
#include "transport/async_session.hpp"
#include "transport/errors.hpp"
#include "transport/headers.hpp"
#include "transport/json.hpp"
#include "transport/response.hpp"
#include "transport/session.hpp"

namespace veldra {

void register_transport(nanobind::module_& m) {
    // Once per process, before any handle exists; never undone, since the
    // module is never unloaded.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        pyglue::raise_error(PyExc_RuntimeError, "libcurl failed to initialise");
    json::register_json(m);
    transport::register_errors(m);
    transport::register_headers(m);
    transport::register_response(m);
    transport::register_session(m);
    transport::register_async_session(m);
}

}  // namespace veldra
