// ops_know.veldra: the knowledge-base client and the transport it stands on.
#include <nanobind/nanobind.h>

#include "registration.hpp"

NB_MODULE(veldra, m) {
    // A session a host keeps in a global until exit is not a leak worth a
    // warning on every shutdown.
    nanobind::set_leak_warnings(false);
    veldra::register_transport(m);
    veldra::register_client(m);
}
