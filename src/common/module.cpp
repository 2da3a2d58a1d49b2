#include "pyglue/module.hpp"

namespace pyglue {

void ModuleHandle::bind(nb::handle module) noexcept {
    Py_XINCREF(module.ptr());
    Py_XDECREF(module_);
    module_ = module.ptr();
}

nb::object ModuleHandle::attr(const char* name) const { return nb::borrow(module_).attr(name); }

ModuleHandle& this_module() {
    static ModuleHandle module;
    return module;
}

}  // namespace pyglue
