// Schedule command handlers (skeleton).
#include <nanobind/nanobind.h>

NB_MODULE(cronvane, m) { m.doc() = "Schedule command handlers."; }
