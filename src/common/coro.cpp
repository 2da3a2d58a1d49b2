// The Python side of pyglue::Coroutine: a coroutine object that drives a C++20
// coroutine frame and delegates to whatever Python iterator the frame awaits.
#include "pyglue/coro.hpp"

#include "pyglue/args.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/utf8.hpp"

namespace pyglue {

namespace {

const char* coroutine_label = "native";

enum class State : unsigned char {
    created,    // not started: the frame sits at its initial suspension
    suspended,  // the frame waits on promise.sub_iterator
    executing,  // inside send/throw/close right now
    done,       // finished, failed or closed: no frame any more
};

struct CoroObject {
    PyObject_HEAD
    Coroutine::Handle handle;  // null once done
    PyObject* qualname;        // str
    State state;
};

PyTypeObject* the_type = nullptr;

// --- exception helpers -----------------------------------------------------

// Takes the pending exception as one normalised instance (traceback attached).
nb::object fetch_exception() {
    PyObject* value = pyglue::take_pending_exception();
    if (!value) {
        PyErr_SetString(PyExc_SystemError, "native coroutine: error expected but none set");
        value = pyglue::take_pending_exception();
    }
    return nb::steal(value);
}

// Makes `exception` (an instance) the pending exception again.
void restore_exception(nb::object exception) { pyglue::set_pending_exception(exception.release().ptr()); }

// StopIteration(value) as the pending exception, safe for tuples and exception
// instances (PyErr_SetObject would unpack or reuse those).
void set_stop_iteration(PyObject* value) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!stop) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

// The exception that throw(typ, val, tb) asks for, as a pending exception;
// false (with TypeError pending) when the arguments do not make one.
bool set_thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionClass_Check(typ)) {
        // As the interpreter makes the instance: val itself when it is one,
        // else typ(), typ(*val) for a tuple, or typ(val).
        PyObject* value = nullptr;
        if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) value = Py_NewRef(val);
        else if (!val || val == Py_None) value = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) value = PyObject_Call(typ, val, nullptr);
        else value = PyObject_CallOneArg(typ, val);
        if (!value) return false;  // the exception class could not be instantiated
        if (!PyExceptionInstance_Check(value)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(value)->tp_name);
            Py_DECREF(value);
            return false;
        }
        if (tb) PyException_SetTraceback(value, tb);
        pyglue::set_pending_exception(value);
        return true;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyObject* value = Py_NewRef(typ);
        if (tb) PyException_SetTraceback(value, tb);
        pyglue::set_pending_exception(value);
        return true;
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return false;
}

// --- driving the frame -----------------------------------------------------

// Ends the object's life as a running coroutine: destroys the frame (its
// locals' destructors run now) and marks it done. Keeps any pending error.
void destroy_frame(CoroObject* self) {
    self->state = State::done;
    if (!self->handle) return;
    Coroutine::Handle handle = self->handle;
    self->handle = nullptr;
    PendingErrorGuard keep_error;
    handle.destroy();
}

// Records how the awaited iterator ended, for the body to see on resume.
void settle_await(Coroutine::promise_type& promise, PySendResult status, PyObject* value) {
    if (status == PYGEN_RETURN) {
        promise.await_value = nb::steal(value);
    } else {
        promise.await_error = fetch_exception();
    }
    nb::object finished = std::move(promise.sub_iterator);
    finished.reset();
}

// The body has run to its end: hand its result or error to the caller.
PySendResult finish(CoroObject* self, PyObject** out) {
    Coroutine::promise_type& promise = self->handle.promise();
    nb::object result = std::move(promise.result);
    std::exception_ptr failure = promise.failure;
    destroy_frame(self);
    if (!failure) {
        *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    raise_exception(failure);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // A StopIteration leaving the body would read as a return value.
        nb::object cause = fetch_exception();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        nb::object error = fetch_exception();
        PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));  // both steal
        PyException_SetCause(error.ptr(), cause.release().ptr());
        restore_exception(std::move(error));
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

// Resumes the frame after an await settled (or for the first time) and runs it
// until it waits on an iterator that really yields, or finishes.
PySendResult run_body(CoroObject* self, PyObject** out) {
    Coroutine::promise_type& promise = self->handle.promise();
    for (;;) {
        self->handle.resume();
        if (self->handle.done()) return finish(self, out);
        // Suspended on a new co_await: take its first step.
        PyObject* value = nullptr;
        PySendResult status = PyIter_Send(promise.sub_iterator.ptr(), Py_None, &value);
        if (status == PYGEN_NEXT) {
            self->state = State::suspended;
            *out = value;
            return PYGEN_NEXT;
        }
        settle_await(promise, status, value);
    }
}

// The outcome of a call into the awaited iterator: the next yielded value, or
// the iterator's end, which the body then sees.
PySendResult after_sub_step(CoroObject* self, PySendResult status, PyObject* value, PyObject** out) {
    if (status == PYGEN_NEXT) {
        self->state = State::suspended;
        *out = value;
        return PYGEN_NEXT;
    }
    settle_await(self->handle.promise(), status, value);
    return run_body(self, out);
}

// Native coroutines awaiting native coroutines nest on the C stack: count
// each level as Python counts nested calls, so a runaway chain ends in
// RecursionError instead of a stack overflow.
class DepthGuard {
  public:
    DepthGuard() noexcept : entered_(Py_EnterRecursiveCall(" while running a native coroutine") == 0) {}
    ~DepthGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    bool entered() const noexcept { return entered_; }

  private:
    bool entered_;
};

PySendResult send_value(CoroObject* self, PyObject* arg, PyObject** out) {
    *out = nullptr;
    DepthGuard depth;
    if (!depth.entered()) return PYGEN_ERROR;
    switch (self->state) {
        case State::done:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case State::executing:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case State::created:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            self->state = State::executing;
            return run_body(self, out);
        case State::suspended:
            break;
    }
    self->state = State::executing;
    PyObject* value = nullptr;
    nb::object sub = self->handle.promise().sub_iterator;  // held across the call
    PySendResult status = PyIter_Send(sub.ptr(), arg, &value);
    return after_sub_step(self, status, value, out);
}

// The exception of throw() arrives in the body at its co_await.
PySendResult throw_into_body(CoroObject* self, PyObject** out) {
    Coroutine::promise_type& promise = self->handle.promise();
    promise.await_error = fetch_exception();
    nb::object dropped = std::move(promise.sub_iterator);
    dropped.reset();
    return run_body(self, out);
}

// obj.name into *result: 1 found, 0 absent (no error left), -1 on another error.
int lookup_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    *result = PyObject_GetAttr(obj, name);
    if (*result) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// Takes the pending StopIteration and returns its value (new reference), or
// null with an error set.
PyObject* take_stop_iteration_value() {
    nb::object stop = fetch_exception();
    return PyObject_GetAttrString(stop.ptr(), "value");
}

// Calls iterator.close() when it has one.
bool close_iterator(PyObject* iterator) {
    static PyObject* const name = PyUnicode_InternFromString("close");
    PyObject* close = nullptr;
    if (lookup_optional_attr(iterator, name, &close) < 0) return false;
    if (!close) return true;
    PyObject* result = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!result) return false;
    Py_DECREF(result);
    return true;
}

PySendResult throw_value(CoroObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    *out = nullptr;
    DepthGuard depth;
    if (!depth.entered()) return PYGEN_ERROR;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    switch (self->state) {
        case State::executing:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case State::created:
            // Thrown in before the start: the body never runs.
            destroy_frame(self);
            set_thrown_exception(typ, val, tb);
            return PYGEN_ERROR;
        case State::done:
            set_thrown_exception(typ, val, tb);
            return PYGEN_ERROR;
        case State::suspended:
            break;
    }
    self->state = State::executing;
    nb::object sub = self->handle.promise().sub_iterator;

    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        // As `yield from` does: close the awaited iterator, then raise in the body.
        if (close_iterator(sub.ptr())) set_thrown_exception(typ, val, tb);
        return throw_into_body(self, out);
    }
    static PyObject* const name = PyUnicode_InternFromString("throw");
    PyObject* method = nullptr;
    if (lookup_optional_attr(sub.ptr(), name, &method) < 0) {
        return throw_into_body(self, out);
    }
    if (!method) {
        if (!set_thrown_exception(typ, val, tb)) {
            self->state = State::suspended;
            return PYGEN_ERROR;
        }
        return throw_into_body(self, out);
    }
    PyObject* yielded = PyObject_Vectorcall(method, args, size_t(nargs), nullptr);
    Py_DECREF(method);
    if (yielded) return after_sub_step(self, PYGEN_NEXT, yielded, out);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* value = take_stop_iteration_value();
        if (!value) return after_sub_step(self, PYGEN_ERROR, nullptr, out);
        return after_sub_step(self, PYGEN_RETURN, value, out);
    }
    return after_sub_step(self, PYGEN_ERROR, nullptr, out);
}

// --- the type's slots and methods ------------------------------------------

CoroObject* as_coro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return send_value(as_coro(self), arg, out);
}

// Turns the driver's outcome into a method result: a return becomes StopIteration.
PyObject* as_method_result(PySendResult status, PyObject* value) {
    if (status == PYGEN_NEXT) return value;
    if (status == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* value = nullptr;
    PySendResult status = send_value(as_coro(self), Py_None, &value);
    if (status == PYGEN_RETURN && value == Py_None) {
        Py_DECREF(value);
        return nullptr;  // StopIteration with no value
    }
    return as_method_result(status, value);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult status = send_value(as_coro(self), arg, &value);
    return as_method_result(status, value);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, at most 3, got %zd", nargs);
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult status = throw_value(as_coro(self), args, nargs, &value);
    return as_method_result(status, value);
}

PyObject* coro_close(PyObject* self_obj, PyObject*) {
    CoroObject* self = as_coro(self_obj);
    switch (self->state) {
        case State::executing:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case State::created:
        case State::done:
            destroy_frame(self);
            Py_RETURN_NONE;
        case State::suspended:
            break;
    }
    self->state = State::executing;
    nb::object sub = std::move(self->handle.promise().sub_iterator);
    bool closed = close_iterator(sub.ptr());
    destroy_frame(self);
    if (!closed) return nullptr;
    Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) {
    State state = as_coro(self)->state;
    if (state == State::suspended || state == State::executing) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s coroutine %U>", coroutine_label, as_coro(self)->qualname);
}

int coro_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    CoroObject* self = as_coro(self_obj);
    Py_VISIT(Py_TYPE(self_obj));
    Py_VISIT(self->qualname);
    if (self->handle) {
        Coroutine::promise_type& promise = self->handle.promise();
        Py_VISIT(promise.sub_iterator.ptr());
        Py_VISIT(promise.await_value.ptr());
        Py_VISIT(promise.await_error.ptr());
        Py_VISIT(promise.result.ptr());
    }
    return 0;
}

int coro_clear(PyObject* self_obj) {
    CoroObject* self = as_coro(self_obj);
    if (self->state != State::executing) destroy_frame(self);
    return 0;
}

// Warns of a coroutine that never ran, as CPython warns of its own: through
// warnings.warn with the coroutine as the source, so that under tracemalloc the
// warning tells where it was made, or through the C warnings API when that
// module cannot be had (at shutdown). A warning turned into an error
// (-W error) goes to sys.unraisablehook, since nothing here can raise.
void warn_never_awaited(PyObject* self_obj) {
    PyObject* message = PyUnicode_FromFormat("coroutine '%U' was never awaited", as_coro(self_obj)->qualname);
    int status = -1;
    if (message) {
        if (PyObject* warnings = PyImport_ImportModule("warnings")) {
            PyObject* result =
                PyObject_CallMethod(warnings, "warn", "OOiO", message, PyExc_RuntimeWarning, 1, self_obj);
            Py_DECREF(warnings);
            status = result ? 0 : -1;
            Py_XDECREF(result);
        } else {
            PyErr_Clear();
            status = PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message);
        }
        Py_DECREF(message);
    }
    if (status < 0) PyErr_WriteUnraisable(self_obj);
}

// Runs once, before the object goes (from dealloc, or from the collector for a
// cycle): one that was never started was dropped without `await`.
void coro_finalize(PyObject* self_obj) {
    if (as_coro(self_obj)->state != State::created) return;
    PendingErrorGuard keep_error;
    warn_never_awaited(self_obj);
}

void coro_dealloc(PyObject* self_obj) {
    CoroObject* self = as_coro(self_obj);
    if (PyObject_CallFinalizerFromDealloc(self_obj) < 0) return;  // the warning's handler kept it alive
    PyObject_GC_UnTrack(self_obj);
    destroy_frame(self);
    Py_CLEAR(self->qualname);
    PyTypeObject* type = Py_TYPE(self_obj);
    type->tp_free(self_obj);
    Py_DECREF(type);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }

PyObject* get_name(PyObject* self, void*) {
    PyObject* qualname = as_coro(self)->qualname;
    Py_ssize_t length = PyUnicode_GetLength(qualname);
    Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', 0, length, -1);
    if (dot < 0) return Py_NewRef(qualname);
    return PyUnicode_Substring(qualname, dot + 1, length);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == State::executing);
}

PyObject* get_awaited(PyObject* self, void*) {
    CoroObject* coro = as_coro(self);
    if (coro->state != State::suspended) Py_RETURN_NONE;
    return Py_NewRef(coro->handle.promise().sub_iterator.ptr());
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next yielded value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__qualname__", get_qualname, nullptr, "qualified name of the coroutine", nullptr},
    {"__name__", get_name, nullptr, "name of the coroutine", nullptr},
    {"cr_running", get_running, nullptr, "whether the coroutine is executing right now", nullptr},
    {"cr_await", get_awaited, nullptr, "object being awaited on, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "pyglue.native_coroutine",
        int(sizeof(CoroObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    nb::object type = check(PyType_FromSpec(&spec));
    // asyncio.run/create_task test isinstance(x, collections.abc.Coroutine).
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(type);
    return reinterpret_cast<PyTypeObject*>(type.release().ptr());  // kept for the process
}

}  // namespace

Coroutine::~Coroutine() {
    if (handle_) handle_.destroy();
}

PyTypeObject* coroutine_type() {
    if (!the_type) the_type = make_type();
    return the_type;
}

void set_coroutine_label(const char* label) noexcept { coroutine_label = label; }

nb::object to_python(Coroutine&& coroutine, const char* qualname) {
    return to_python(std::move(coroutine), to_str(qualname, Utf8Policy::Strict));
}

nb::object to_python(Coroutine&& coroutine, nb::handle qualname) {
    if (!PyUnicode_Check(qualname.ptr())) raise_type_mismatch("__qualname__", "str", qualname);
    PyTypeObject* type = coroutine_type();
    auto* self = PyObject_GC_New(CoroObject, type);
    if (!self) throw nb::python_error();
    self->handle = coroutine.release();
    self->qualname = Py_NewRef(qualname.ptr());
    self->state = State::created;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

// --- the awaiter -------------------------------------------------------------

namespace {

// The iterator that `await x` would drive, or null with an error set.
PyObject* awaitable_iterator(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable)) return Py_NewRef(awaitable);
    if (PyGen_CheckExact(awaitable)) {
        // Generator-based coroutines (types.coroutine) are their own iterators.
        nb::object code = nb::borrow(awaitable).attr("gi_code");
        if (nb::cast<int>(code.attr("co_flags")) & CO_ITERABLE_COROUTINE) return Py_NewRef(awaitable);
    }
    PyTypeObject* type = Py_TYPE(awaitable);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    PyObject* iterator = getter(awaitable);
    if (!iterator) return nullptr;
    if (PyCoro_CheckExact(iterator)) {
        Py_DECREF(iterator);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(iterator)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator)->tp_name);
        Py_DECREF(iterator);
        return nullptr;
    }
    return iterator;
}

}  // namespace

bool AwaitPython::await_suspend(Coroutine::Handle h) noexcept {
    promise_ = &h.promise();
    PyObject* iterator = nullptr;
    try {
        iterator = awaitable_iterator(awaitable_.ptr());
    } catch (nb::python_error& error) {
        error.restore();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "native coroutine: awaiting failed");
    }
    awaitable_.reset();
    if (!iterator) {
        promise_->await_error = fetch_exception();
        return false;  // resume at once: await_resume raises
    }
    promise_->sub_iterator = nb::steal(iterator);
    return true;
}

nb::object AwaitPython::await_resume() {
    Coroutine::promise_type& promise = *promise_;
    if (promise.await_error.is_valid()) {
        restore_exception(std::move(promise.await_error));
        throw nb::python_error();
    }
    return std::move(promise.await_value);
}

}  // namespace pyglue
