// ops_know.veldra: the knowledge-base client and the transport it stands on.
#include <nanobind/nanobind.h>

#include "pyglue/module.hpp"

#include "registration.hpp"

PYGLUE_MODULE(veldra, m) {
    veldra::register_transport(m);
    veldra::register_client(m);
}
