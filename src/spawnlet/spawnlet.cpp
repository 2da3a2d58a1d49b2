// Agent loader (skeleton).
#include <nanobind/nanobind.h>

NB_MODULE(spawnlet, m) { m.doc() = "Agent discovery and loading."; }
