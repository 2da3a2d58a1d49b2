// Shared pieces of the knowledge-base client: the module's own attributes,
// reading server answers, and the member bodies defined in each file.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "pyglue/callable.hpp"
#include "pyglue/output.hpp"

namespace veldra::client {

namespace nb = nanobind;

// ops_know.veldra itself: AsyncSession, Session, Document and VectorDb are
// read from it when they are used, so a host may replace them.
extern pyglue::ModuleHandle this_module;

// mapping.get(key, fallback), with Python's own error when `mapping` has no get.
nb::object member(nb::handle mapping, const char* key, nb::handle fallback);

// True when `value != 0` (Python comparison: 0.0 and False count as zero).
bool differs_from_zero(nb::handle value);

// The status check and then the parsed JSON body of a response.
nb::object checked_json(nb::handle response);

// obj.close() on a path that is already failing or cleaning up: its own
// error is dropped and an error in flight is kept.
void close_quietly(nb::handle closable);

// {"Authorization": "Bearer " + str(api_key)}.
nb::dict authorization_headers(nb::handle api_key);

// "/api/v1/datasets/{kb_id}/documents", the id encoded as one path segment.
std::string documents_path(nb::handle kb_id);

// The URL text with any "user:password@" part removed.
nb::object url_without_userinfo(nb::handle url);

// Member bodies, by the file that defines them.
nb::object search_sync(pyglue::Call& call);          // search.cpp
nb::object search_async(pyglue::Call& call);
nb::object close_session(pyglue::Call& call);        // server_ops.cpp
nb::object create_kb(pyglue::Call& call);
nb::object delete_kb(pyglue::Call& call);
nb::object upload_document(pyglue::Call& call);
nb::object delete_documents(pyglue::Call& call);
nb::object list_documents(pyglue::Call& call);

}  // namespace veldra::client
