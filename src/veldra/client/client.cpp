// Veldra: the knowledge-base client, an Agno VectorDb.
//
// The class is made the way Python makes a subclass of an ABC: a namespace of
// native methods handed to VectorDb's metaclass. This file holds the class,
// its constructor with the dataset-name resolution, and the parts of the
// VectorDb interface that answer locally; search.cpp and server_ops.cpp hold
// the members that talk to the server.
#include "client/client.hpp"

#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "registration.hpp"

namespace veldra::client {

using pyglue::check;
using pyglue::check_status;
using pyglue::MethodCall;
using pyglue::MethodSpec;
using pyglue::Parameter;

pyglue::ModuleHandle this_module;

namespace {

constexpr const char* module_name = "ops_know.veldra";
constexpr const char* default_url = "https://localhost:9380";

}  // namespace

// --- helpers shared by the client's files ------------------------------------

void raise_error(PyObject* kind, const char* utf8_message) {
    PyErr_SetString(kind, utf8_message);
    throw nb::python_error();
}

nb::object member(nb::handle mapping, const char* key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed; str keys only
        return nb::borrow(value ? value : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

bool differs_from_zero(nb::handle value) {
    static PyObject* const zero = PyLong_FromLong(0);
    return check_status(PyObject_RichCompareBool(value.ptr(), zero, Py_NE)) == 1;
}

nb::object checked_json(nb::handle response) {
    response.attr("raise_for_status")();
    return response.attr("json")();
}

void close_quietly(nb::handle closable) {
    if (!closable.is_valid()) return;
    pyglue::PendingErrorGuard keep_error;
    PyObject* result = PyObject_CallMethod(closable.ptr(), "close", nullptr);
    if (result) Py_DECREF(result);
    else PyErr_Clear();
}

nb::dict authorization_headers(nb::handle api_key) {
    nb::dict headers;
    headers["Authorization"] = nb::str("Bearer ") + nb::str(api_key);
    return headers;
}

namespace {

// --- construction and name resolution ------------------------------------------

void set(nb::handle self, const char* name, nb::handle value) {
    check_status(PyObject_SetAttrString(self.ptr(), name, value.ptr()));
}

nb::object construct(MethodCall& call) {
    nb::handle self = call.self;
    nb::handle kb_names = call.args[0];
    nb::handle url = call.arg(1, Py_None);
    nb::handle api_key = call.arg(2, Py_None);
    nb::object timeout = call.args[3].is_valid() ? nb::borrow(call.args[3]) : nb::int_(30);
    pyglue::require_list(kb_names, "kb_names");
    pyglue::require_optional_str(url, "url");
    pyglue::require_optional_str(api_key, "api_key");
    pyglue::require_int(timeout, "timeout");

    // The base initialiser gets the further keyword arguments and nothing else.
    nb::object base_init = this_module.attr("VectorDb").attr("__init__");
    nb::object positional = nb::make_tuple(self);
    check(PyObject_Call(base_init.ptr(), positional.ptr(), call.keywords.ptr()));

    nb::str chosen = url.is_none() || PyUnicode_GetLength(url.ptr()) == 0 ? nb::str(default_url)
                                                                           : nb::borrow<nb::str>(url);
    nb::object base_url = chosen.attr("rstrip")("/");
    set(self, "base_url", base_url);
    set(self, "api_key", api_key);
    set(self, "kb_ids", nb::list());
    set(self, "timeout", timeout);
    // Zero keep-alive connections: every request opens its own connection.
    nb::object session = this_module.attr("AsyncSession")(
        nb::arg("base_url") = base_url, nb::arg("headers") = authorization_headers(api_key),
        nb::arg("timeout") = timeout, nb::arg("max_keepalive_connections") = 0);
    set(self, "client", session);

    self.attr("_resolve_kb_ids")(kb_names);
    return nb::none();
}

nb::object resolve_kb_ids(MethodCall& call) {
    nb::handle self = call.self;
    nb::handle kb_names = call.args[0];
    pyglue::require_list(kb_names, "kb_names");
    nb::object session;
    try {
        session = this_module.attr("Session")(nb::arg("base_url") = self.attr("base_url"),
                                              nb::arg("headers") = authorization_headers(self.attr("api_key")),
                                              nb::arg("timeout") = self.attr("timeout"));
        nb::object find = self.attr("_find_kb_id_by_name");
        for (nb::handle name : kb_names) {
            nb::object found = find(session, name);
            if (PyUnicode_Check(found.ptr()) && PyUnicode_GetLength(found.ptr()) > 0)
                self.attr("kb_ids").attr("append")(found);
        }
        nb::object finished = std::move(session);
        finished.attr("close")();
    } catch (nb::python_error& error) {
        // Resolution never fails: it just stops where the error happened.
        close_quietly(session);
        if (!pyglue::is_ordinary_error(error)) throw;
    }
    return nb::none();
}

nb::object find_kb_id_by_name(MethodCall& call) {
    nb::handle session = call.args[0];
    nb::handle name = call.args[1];
    pyglue::require_str(name, "name");
    try {
        nb::dict params;
        params["page"] = 1;
        params["page_size"] = 30;
        params["name"] = name;
        nb::object body = checked_json(session.attr("get")("/api/v1/datasets", nb::arg("params") = params));
        if (differs_from_zero(member(body, "code", Py_None))) return nb::none();
        if (!differs_from_zero(member(body, "total_datasets", nb::int_(0)))) return nb::none();
        nb::object data = body["data"];
        nb::object first = data[nb::int_(0)];
        nb::object id = member(first, "id", Py_None);
        if (id.is_none() || PyUnicode_Check(id.ptr())) return id;
        return nb::none();  // an id that is not text is no id
    } catch (nb::python_error& error) {
        if (!pyglue::is_ordinary_error(error)) throw;
        return nb::none();
    }
}

// --- the VectorDb members that answer locally ----------------------------------

pyglue::Coroutine ready(nb::object value) { co_return value; }

bool has_datasets(nb::handle self) {
    Py_ssize_t count = PyObject_Size(self.attr("kb_ids").ptr());
    if (count < 0) throw nb::python_error();
    return count > 0;
}

nb::object nothing(MethodCall&) { return nb::none(); }
nb::object nothing_async(MethodCall&) { return pyglue::to_python(ready(nb::none()), "Veldra.async_create"); }
nb::object drop_async(MethodCall&) { return pyglue::to_python(ready(nb::none()), "Veldra.async_drop"); }

nb::object exists(MethodCall& call) { return nb::bool_(has_datasets(call.self)); }

pyglue::Coroutine exists_when_awaited(nb::object self) { co_return nb::bool_(has_datasets(self)); }

nb::object exists_async(MethodCall& call) {
    return pyglue::to_python(exists_when_awaited(nb::borrow(call.self)), "Veldra.async_exists");
}

nb::object name_exists(MethodCall& call) {
    pyglue::require_str(call.args[0], "name");
    return nb::bool_(false);
}

nb::object name_exists_async(MethodCall& call) {
    pyglue::require_str(call.args[0], "name");
    return pyglue::to_python(ready(nb::bool_(false)), "Veldra.async_name_exists");
}

nb::object id_exists(MethodCall& call) {
    pyglue::require_str(call.args[0], "id");
    return nb::bool_(check_status(PySequence_Contains(call.self.attr("kb_ids").ptr(), call.args[0].ptr())) == 1);
}

nb::object content_hash_exists(MethodCall& call) {
    pyglue::require_str(call.args[0], "content_hash");
    return nb::bool_(false);
}

void check_documents(MethodCall& call) {
    pyglue::require_list(call.args[0], "documents");
    pyglue::require_optional_dict(call.arg(1, Py_None), "filters");
}

nb::object insert(MethodCall& call) {
    check_documents(call);
    return nb::none();
}

nb::object insert_async(MethodCall& call) {
    check_documents(call);
    return pyglue::to_python(ready(nb::none()), "Veldra.async_insert");
}

nb::object upsert_async(MethodCall& call) {
    check_documents(call);
    return pyglue::to_python(ready(nb::none()), "Veldra.async_upsert");
}

nb::object deleted_nothing(MethodCall&) { return nb::bool_(false); }

nb::object deleted_nothing_async(MethodCall&) {
    return pyglue::to_python(ready(nb::bool_(false)), "Veldra.async_delete");
}

template <const char* Arg>
nb::object delete_by_str(MethodCall& call) {
    pyglue::require_str(call.args[0], Arg);
    return nb::bool_(false);
}
constexpr char id_arg[] = "id";
constexpr char name_arg[] = "name";
constexpr char content_id_arg[] = "content_id";

nb::object delete_by_metadata(MethodCall& call) {
    pyglue::require_dict(call.args[0], "metadata");
    return nb::bool_(false);
}

nb::object supported_search_types(MethodCall&) {
    nb::list types;
    types.append("similarity");
    return types;
}

// A further abstract method of the installed VectorDb, answered by doing nothing.
nb::object unknown_member(MethodCall&) { return nb::none(); }
nb::object unknown_member_async(MethodCall&) {
    return pyglue::to_python(ready(nb::none()), "Veldra.<VectorDb member>");
}

nb::object repr(MethodCall& call) {
    // The key stays out of every text the client produces.
    nb::object base_url = nb::getattr(call.self, "base_url", nb::none());
    nb::object kb_ids = nb::getattr(call.self, "kb_ids", nb::none());
    return check(PyUnicode_FromFormat("<%s base_url=%R kb_ids=%R>", Py_TYPE(call.self.ptr())->tp_name,
                                      base_url.ptr(), kb_ids.ptr()));
}

// --- the class -------------------------------------------------------------------

std::vector<MethodSpec> member_specs() {
    const std::vector<const char*> user_id = {"user_id"};
    const std::vector<Parameter> none = {};
    const std::vector<Parameter> documents = {{"documents"}, {"filters", false}};
    const std::vector<Parameter> search = {{"query"}, {"limit", false}, {"filters", false}};
    const char* documents_sig = "(self, documents, filters=None, *, content_hash=None, user_id=None)";
    const char* search_sig = "(self, query, limit=5, filters=None, *, user_id=None)";
    auto spec = [](const char* name, const char* qualname, std::vector<Parameter> params, const char* sig,
                   pyglue::MethodBody body, const char* doc = nullptr) {
        return MethodSpec{name, qualname, std::move(params), sig, doc, body};
    };
    std::vector<MethodSpec> specs = {
        spec("__init__", "Veldra.__init__", {{"kb_names"}, {"url", false}, {"api_key", false}, {"timeout", false}},
             "(self, kb_names, url=None, api_key=None, timeout=30, **kwargs)", construct),
        spec("_resolve_kb_ids", "Veldra._resolve_kb_ids", {{"kb_names"}}, "(self, kb_names)", resolve_kb_ids,
             "根据知识库名称解析 ID（同步，用 sync client）"),
        spec("_find_kb_id_by_name", "Veldra._find_kb_id_by_name", {{"client"}, {"name"}}, "(self, client, name)",
             find_kb_id_by_name, "查询知识库 ID，官方 API 支持 name 参数直接过滤"),
        spec("close", "Veldra.close", none, "(self)", close_session, "关闭异步 HTTP 会话"),
        spec("create", "Veldra.create", none, "(self)", nothing),
        spec("async_create", "Veldra.async_create", none, "(self)", nothing_async),
        spec("drop", "Veldra.drop", none, "(self)", nothing),
        spec("async_drop", "Veldra.async_drop", none, "(self)", drop_async),
        spec("exists", "Veldra.exists", none, "(self)", exists),
        spec("async_exists", "Veldra.async_exists", none, "(self)", exists_async),
        spec("name_exists", "Veldra.name_exists", {{"name"}}, "(self, name)", name_exists),
        spec("async_name_exists", "Veldra.async_name_exists", {{"name"}}, "(self, name)", name_exists_async),
        spec("id_exists", "Veldra.id_exists", {{"id"}}, "(self, id)", id_exists),
        spec("content_hash_exists", "Veldra.content_hash_exists", {{"content_hash"}},
             "(self, content_hash, *, user_id=None)", content_hash_exists),
        spec("search", "Veldra.search", search, search_sig, search_sync),
        spec("async_search", "Veldra.async_search", search, search_sig, search_async, "搜索知识库"),
        spec("insert", "Veldra.insert", documents, documents_sig, insert),
        spec("async_insert", "Veldra.async_insert", documents, documents_sig, insert_async),
        spec("upsert", "Veldra.upsert", documents, documents_sig, insert),
        spec("async_upsert", "Veldra.async_upsert", documents, documents_sig, upsert_async),
        spec("delete", "Veldra.delete", none, "(self)", deleted_nothing),
        spec("async_delete", "Veldra.async_delete", none, "(self)", deleted_nothing_async),
        spec("delete_by_id", "Veldra.delete_by_id", {{"id"}}, "(self, id)", delete_by_str<id_arg>),
        spec("delete_by_name", "Veldra.delete_by_name", {{"name"}}, "(self, name)", delete_by_str<name_arg>),
        spec("delete_by_metadata", "Veldra.delete_by_metadata", {{"metadata"}}, "(self, metadata)",
             delete_by_metadata),
        spec("delete_by_content_id", "Veldra.delete_by_content_id", {{"content_id"}},
             "(self, content_id, *, user_id=None)", delete_by_str<content_id_arg>),
        spec("get_supported_search_types", "Veldra.get_supported_search_types", none, "(self)",
             supported_search_types),
        spec("create_kb", "Veldra.create_kb", {{"name"}, {"description", false}}, "(self, name, description='')",
             create_kb, "创建知识库"),
        spec("delete_kb", "Veldra.delete_kb", {{"kb_id"}}, "(self, kb_id)", delete_kb, "删除知识库"),
        spec("upload_document", "Veldra.upload_document", {{"kb_id"}, {"file_path"}, {"parser_method", false}},
             "(self, kb_id, file_path, parser_method='naive')", upload_document, "上传文档到知识库"),
        spec("delete_documents", "Veldra.delete_documents", {{"kb_id"}, {"doc_ids"}}, "(self, kb_id, doc_ids)",
             delete_documents, "删除知识库中的文档"),
        spec("list_documents", "Veldra.list_documents", {{"kb_id"}}, "(self, kb_id)", list_documents,
             "列出知识库中的文档"),
        spec("__repr__", "Veldra.__repr__", none, "(self)", repr),
    };
    for (MethodSpec& s : specs) {
        std::string_view name = s.name;
        if (name == "__init__") s.any_keywords = true;
        if (name == "search" || name == "async_search" || name == "content_hash_exists" ||
            name == "delete_by_content_id")
            s.extra_keywords = user_id;
        if (name == "insert" || name == "async_insert" || name == "upsert" || name == "async_upsert") {
            s.extra_keywords = user_id;
            s.leading_str_keyword = "content_hash";
        }
    }
    return specs;
}

nb::object import_document_type() {
    try {
        return nb::module_::import_("agno.knowledge.document").attr("Document");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
    return nb::module_::import_("agno.document").attr("Document");
}

}  // namespace

void register_client(nb::module_& m) {
    this_module.bind(m);
    pyglue::set_coroutine_label("veldra");
    nb::object vectordb = nb::module_::import_("agno.vectordb.base").attr("VectorDb");
    m.attr("VectorDb") = vectordb;
    m.attr("Document") = import_document_type();

    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "Veldra";
    ns["__doc__"] = "Agno 兼容的 Veldra SDK";
    for (MethodSpec& spec : member_specs()) {
        const char* name = spec.name;
        ns[name] = pyglue::make_method(std::move(spec), module_name);
    }
    // Any further abstract member of the installed VectorDb does nothing, so
    // the class can be instantiated whatever Agno adds.
    nb::object is_async = nb::module_::import_("inspect").attr("iscoroutinefunction");
    for (nb::handle name : vectordb.attr("__abstractmethods__")) {
        if (ns.contains(name)) continue;
        bool async_member = nb::cast<bool>(is_async(vectordb.attr(name)));
        const char* text = PyUnicode_AsUTF8(name.ptr());
        if (!text) throw nb::python_error();
        std::string* kept = new std::string(text);  // names live with the class
        MethodSpec spec{kept->c_str(), kept->c_str(), {}, "(self, *args, **kwargs)", nullptr,
                        async_member ? unknown_member_async : unknown_member};
        spec.any_keywords = true;
        spec.any_positional = true;
        ns[name] = pyglue::make_method(std::move(spec), module_name);
    }
    nb::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(vectordb.ptr()));
    m.attr("Veldra") = metaclass(nb::str("Veldra"), nb::make_tuple(vectordb), ns);
}

}  // namespace veldra::client

namespace veldra {
void register_client(nanobind::module_& m) { client::register_client(m); }
}  // namespace veldra
