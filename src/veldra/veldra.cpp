// Knowledge-base client (skeleton).
#include <nanobind/nanobind.h>

NB_MODULE(veldra, m) { m.doc() = "Knowledge-base client."; }
