// HTTP transport (skeleton).
#include "registration.hpp"
#include "transport/json.hpp"

namespace veldra {
void register_transport(nanobind::module_& m) { json::register_json(m); }
}  // namespace veldra
