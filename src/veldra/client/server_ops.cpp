// The client's asynchronous exchanges besides search: closing the session,
// creating and deleting datasets, and the documents of one dataset. Each
// member checks its arguments at the call and does its work when awaited,
// over the session in `self.client` as it is at that moment.
#include <filesystem>
#include <system_error>

#include "client/answers.hpp"
#include "client/client.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/utf8.hpp"
#include "transport/wire.hpp"

namespace veldra::client {

using pyglue::await_python;
using pyglue::check;
using pyglue::check_status;
using pyglue::Coroutine;

namespace {

// "/api/v1/datasets/{kb_id}/documents", the id encoded as one path segment.
std::string documents_path(nb::handle kb_id) {
    // One path segment whatever the id holds: "/", "?", "#" and "%" are
    // encoded, and "." or ".." cannot step out of the dataset's path.
    std::string segment = wire::percent_encode(pyglue::utf8_view(kb_id));
    if (segment == "." || segment == "..") segment = segment == "." ? "%2E" : "%2E%2E";
    return "/api/v1/datasets/" + segment + "/documents";
}

nb::object session_of(nb::handle self) { return self.attr("client"); }

// A server answer that must be a mapping (or null) where it is returned.
nb::object mapping_or_none(nb::object result) {
    if (result.is_none() || PyDict_Check(result.ptr())) return result;
    pyglue::raise_type_mismatch("response body", "dict", result);
}

// --- close ---------------------------------------------------------------------

Coroutine close_when_awaited(nb::object self) {
    co_await await_python(session_of(self).attr("aclose")());
    co_return nb::none();
}

// --- datasets ---------------------------------------------------------------------

Coroutine create_kb_when_awaited(nb::object self, nb::object name, nb::object description) {
    nb::dict body;
    body["name"] = name;
    body["description"] = description;
    nb::object response =
        co_await await_python(session_of(self).attr("post")("/api/v1/datasets", nb::arg("json") = body));
    nb::object result = checked_json(response);
    nb::object data = member(result, "data", nb::dict());
    nb::object new_id = member(data, "id", Py_None);
    if (check_status(PyObject_IsTrue(new_id.ptr())) == 1) self.attr("kb_ids").attr("append")(new_id);
    co_return result;
}

Coroutine delete_kb_when_awaited(nb::object self, nb::object kb_id) {
    nb::dict body;
    nb::list ids;
    ids.append(kb_id);
    body["ids"] = ids;
    nb::object response = co_await await_python(
        session_of(self).attr("request")("DELETE", "/api/v1/datasets", nb::arg("json") = body));
    nb::object result = checked_json(response);
    nb::object kb_ids = self.attr("kb_ids");
    if (check_status(PySequence_Contains(kb_ids.ptr(), kb_id.ptr())) == 1) kb_ids.attr("remove")(kb_id);
    co_return mapping_or_none(std::move(result));
}

// --- documents ---------------------------------------------------------------------

// Closes an open file when the upload is done with it, or when the frame goes
// away (a failed or cancelled upload).
class OpenFile {
  public:
    explicit OpenFile(nb::object file) : file_(std::move(file)) {}
    ~OpenFile() { pyglue::close_quietly(file_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    nb::handle get() const { return file_; }
    void close() {
        nb::object file = std::move(file_);
        file.attr("close")();
    }

  private:
    nb::object file_;
};

// Existence as Python's os.path.exists sees it: a path the system cannot be
// given (an embedded NUL, a character the file-system encoding lacks) names
// nothing, so it is a missing file rather than a ValueError.
bool path_exists(nb::handle file_path) {
    std::filesystem::path native;
    try {
        native = pyglue::to_native_path(file_path);
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError)) return false;
        throw;
    }
    std::error_code ignored;
    return std::filesystem::exists(native, ignored);
}

Coroutine upload_when_awaited(nb::object self, nb::object kb_id, nb::object file_path, nb::object parser_method) {
    if (!path_exists(file_path)) {
        pyglue::raise_error(PyExc_FileNotFoundError, nb::str("文件不存在: ") + nb::str(file_path));
    }
    std::string path = documents_path(kb_id);
    nb::object filename = pyglue::stdlib_attr("pathlib", "Path")(file_path).attr("name");

    OpenFile file(pyglue::stdlib_attr("io", "open")(file_path, "rb"));
    nb::dict files;
    files["file"] = nb::make_tuple(filename, file.get(), "text/markdown");
    nb::dict data;
    data["parser_method"] = parser_method;
    nb::object request =
        session_of(self).attr("post")(path.c_str(), nb::arg("files") = files, nb::arg("data") = data);
    nb::object response = co_await await_python(std::move(request));
    file.close();  // before the answer is looked at

    nb::object result = checked_json(response);
    if (differs_from_zero(member(result, "code", Py_None))) {
        bool has_message = check_status(PySequence_Contains(result.ptr(), nb::str("message").ptr())) == 1;
        nb::object message = has_message ? nb::object(result["message"]) : nb::str("upload failed");
        pyglue::raise_error(PyExc_Exception, message);
    }
    co_return result;
}

Coroutine list_documents_when_awaited(nb::object self, nb::object kb_id) {
    try {
        std::string path = documents_path(kb_id);
        nb::dict params;
        params["page"] = 1;
        params["page_size"] = 1024;
        nb::object request = session_of(self).attr("get")(path.c_str(), nb::arg("params") = params);
        nb::object response = co_await await_python(std::move(request));
        nb::object body = checked_json(response);
        if (differs_from_zero(member(body, "code", Py_None))) co_return nb::list();
        nb::object data = member(body, "data", nb::dict());
        nb::object docs = member(data, "docs", nb::list());
        if (PyList_Check(docs.ptr()) || docs.is_none()) co_return docs;
    } catch (nb::python_error& error) {
        // Listing fails silently; only cancellation and the like go through.
        if (!pyglue::is_ordinary_error(error)) throw;
    }
    co_return nb::list();
}

Coroutine delete_documents_when_awaited(nb::object self, nb::object kb_id, nb::object doc_ids) {
    Py_ssize_t count = PyObject_Size(doc_ids.ptr());
    if (count < 0) throw nb::python_error();
    if (count == 0) {
        nb::dict answer;
        answer["code"] = 0;
        answer["message"] = "no document to delete";
        co_return answer;
    }
    std::string path = documents_path(kb_id);
    nb::dict body;
    body["ids"] = doc_ids;
    nb::object request = session_of(self).attr("request")("DELETE", path.c_str(), nb::arg("json") = body);
    nb::object response = co_await await_python(std::move(request));
    co_return mapping_or_none(checked_json(response));
}

nb::object self_of(pyglue::Call& call) { return nb::borrow(call.self); }
nb::object arg_of(pyglue::Call& call, size_t index) { return nb::borrow(call.args[index]); }

}  // namespace

nb::object close_session(pyglue::Call& call) {
    return pyglue::to_python(close_when_awaited(self_of(call)), "Veldra.close");
}

nb::object create_kb(pyglue::Call& call) {
    pyglue::require_str(call.args[0], "name");
    nb::object description = arg_of(call, 1);
    pyglue::require_str(description, "description");
    return pyglue::to_python(create_kb_when_awaited(self_of(call), arg_of(call, 0), description),
                             "Veldra.create_kb");
}

nb::object delete_kb(pyglue::Call& call) {
    pyglue::require_str(call.args[0], "kb_id");
    return pyglue::to_python(delete_kb_when_awaited(self_of(call), arg_of(call, 0)), "Veldra.delete_kb");
}

nb::object upload_document(pyglue::Call& call) {
    pyglue::require_str(call.args[0], "kb_id");
    pyglue::require_str(call.args[1], "file_path");
    nb::object parser_method = arg_of(call, 2);
    pyglue::require_str(parser_method, "parser_method");
    return pyglue::to_python(upload_when_awaited(self_of(call), arg_of(call, 0), arg_of(call, 1), parser_method),
                             "Veldra.upload_document");
}

nb::object delete_documents(pyglue::Call& call) {
    pyglue::require_str(call.args[0], "kb_id");
    pyglue::require_list(call.args[1], "doc_ids");
    return pyglue::to_python(delete_documents_when_awaited(self_of(call), arg_of(call, 0), arg_of(call, 1)),
                             "Veldra.delete_documents");
}

nb::object list_documents(pyglue::Call& call) {
    pyglue::require_str(call.args[0], "kb_id");
    return pyglue::to_python(list_documents_when_awaited(self_of(call), arg_of(call, 0)), "Veldra.list_documents");
}

}  // namespace veldra::client
