// Knowledge-base client (skeleton).
#include "registration.hpp"

namespace veldra {
void register_client(nanobind::module_&) {}
}  // namespace veldra
