// The members of Veldra that talk to the server, by the file that defines
// them; client.cpp makes the class of them and of the members that answer
// locally.
#pragma once

#include <nanobind/nanobind.h>

#include "pyglue/callable.hpp"

namespace veldra::client {

namespace nb = nanobind;

nb::object search_sync(pyglue::Call& call);          // search.cpp
nb::object search_async(pyglue::Call& call);
nb::object close_session(pyglue::Call& call);        // server_ops.cpp
nb::object create_kb(pyglue::Call& call);
nb::object delete_kb(pyglue::Call& call);
nb::object upload_document(pyglue::Call& call);
nb::object delete_documents(pyglue::Call& call);
nb::object list_documents(pyglue::Call& call);

}  // namespace veldra::client
