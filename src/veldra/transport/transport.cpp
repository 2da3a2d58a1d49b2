// HTTP transport (skeleton).
#include "registration.hpp"

namespace veldra {
void register_transport(nanobind::module_&) {}
}  // namespace veldra
