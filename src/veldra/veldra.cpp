// ops_know.veldra: the knowledge-base client and the transport it stands on.
#include <nanobind/nanobind.h>

#include "registration.hpp"

NB_MODULE(veldra, m) {
    veldra::register_transport(m);
    veldra::register_client(m);
}
