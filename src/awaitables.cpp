// The awaitable of arun() and aask(): a coroutine-shaped object (send, throw, close, __await__)
// that runs a body around one await, in a context of its own that holds its question's record
// (answers.hpp). What the body does is the runner's.
#include "awaitables.hpp"

#include <utility>

#include "answers.hpp"

static PyTypeObject question_type;

// ---- the awaitable -------------------------------------------------------------------------

enum class QuestionState : unsigned char { fresh, waiting, done };

struct QuestionAwaitable {
    PyObject_HEAD
    const AwaitedBody* body;  // static, not owned
    PyObject* arguments;      // the method's values as a tuple, until the body starts
    PyObject* awaited;        // the iterator of what the body waits for, while it waits
    PyObject* context;        // the question's own, from its first step on
    PyObject* record;         // the question's record, held by the context as well
    QuestionState state;
    bool stepping;  // a step is under way: a nested one is refused, as a running coroutine's
};

static QuestionAwaitable* as_question(PyObject* op) noexcept {
    return reinterpret_cast<QuestionAwaitable*>(op);
}

enum class StepKind { send, raise, close };

// Raises what throw(type[, value[, traceback]]) was given, as a coroutine that is not waiting
// raises it; always false.
static bool raise_thrown(PyObject* args) noexcept {
    PyObject* type = PyTuple_GET_ITEM(args, 0);
    PyObject* value = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    if (PyExceptionInstance_Check(type)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value == Py_None ? nullptr : value);
    } else {
        PyErr_Format(PyExc_TypeError, message::throw_not_exception, Py_TYPE(type)->tp_name);
    }
    return false;
}

// The value of the StopIteration in flight, which it takes; null with the error set.
static OwnedRef take_stop_iteration_value() noexcept {
    ParkedError stop;
    stop.normalize();
    return get_attribute(stop.value.get(), Name::value);
}

// The body's result from what the await gave.
static PySendResult finish_body(QuestionAwaitable* q, PyObject* awaited,
                                PyObject** result) noexcept {
    OwnedRef value = q->body->finish(awaited, q->record);
    if (!value) return PYGEN_ERROR;
    *result = value.release();
    return PYGEN_RETURN;
}

static PySendResult fail_waiting(QuestionAwaitable* q) noexcept {
    q->body->site->fail(q->body->await_line);
    return PYGEN_ERROR;
}

// Whether throw(*args) throws asyncio's CancelledError, as a task's cancel() and a wait_for
// that runs out do. A task also throws in the error of a future the body waited for, and that
// is the body's to handle. -1 with the error set.
static int throws_cancellation(PyObject* args) noexcept {
    PyObject* thrown = PyTuple_GET_ITEM(args, 0);
    if (PyExceptionInstance_Check(thrown)) thrown = reinterpret_cast<PyObject*>(Py_TYPE(thrown));
    if (!PyExceptionClass_Check(thrown)) return 0;
    OwnedRef from_list = OwnedRef::steal(PyTuple_Pack(1, interned(Name::CancelledError)));
    if (!from_list) return -1;
    OwnedRef exceptions = import_module(interned(Name::mod_asyncio_exceptions), from_list.get());
    if (!exceptions) return -1;
    OwnedRef cancelled = get_attribute(exceptions.get(), Name::CancelledError);
    if (!cancelled) return -1;
    return PyObject_IsSubclass(thrown, cancelled.get());
}

// The body ended with the error in flight after its caller threw into it: the caller is
// leaving the wait, so the question's statements still running stop in their servers before
// the error reaches it, and none starts for it after. A failed stop's error takes the place of
// the body's.
static PySendResult leave_body(QuestionAwaitable* q) noexcept {
    ParkedError left;
    if (stop_recorded_statements(q->record, true)) left.restore();
    return fail_waiting(q);
}

// One step of a waiting body: what it waits for gets the value, the exception or the close.
// A close stops the question's statements first, for good. A thrown cancellation stops the
// statements running first too, as the body may wait for them to end before it lets the
// cancellation out; but the body may also handle it (a cancel scope of its own, delivered
// through the caller's task) and go on, so only an exception the body lets out leaves the
// question and keeps any more statements from starting.
static PySendResult resume_body(QuestionAwaitable* q, StepKind kind, PyObject* arg,
                                PyObject** result) noexcept {
    if (kind == StepKind::send) {
        OwnedRef awaited;
        PySendResult r = PyIter_Send(q->awaited, arg, result);
        if (r == PYGEN_NEXT) return r;
        if (r == PYGEN_ERROR) return fail_waiting(q);
        awaited = OwnedRef::steal(*result);
        *result = nullptr;
        return finish_body(q, awaited.get(), result);
    }
    if (kind == StepKind::close) {
        if (!stop_recorded_statements(q->record, true)) return fail_waiting(q);
        OwnedRef close;
        int found = optional_attribute(q->awaited, interned(Name::close), &close);
        if (found < 0 || (found && !call_with_arguments(close.get()))) return fail_waiting(q);
        *result = none_result();
        return PYGEN_RETURN;
    }
    int cancels = throws_cancellation(arg);
    if (cancels < 0 || (cancels && !stop_recorded_statements(q->record, false)))
        return fail_waiting(q);
    OwnedRef throw_in;
    int found = optional_attribute(q->awaited, interned(Name::throw_), &throw_in);
    if (found < 0) return leave_body(q);
    if (!found) {
        raise_thrown(arg);
        return leave_body(q);
    }
    OwnedRef value = call_with_tuple(throw_in.get(), arg, nullptr);
    if (value) {
        *result = value.release();
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return leave_body(q);
    OwnedRef awaited = take_stop_iteration_value();  // what it waited for ended all the same
    if (!awaited) return fail_waiting(q);
    return finish_body(q, awaited.get(), result);
}

// The first step: the body up to its await, then the first send to what it waits for.
static PySendResult start_body(QuestionAwaitable* q, PyObject** result) noexcept {
    OwnedRef arguments = OwnedRef::steal(std::exchange(q->arguments, nullptr));
    bool returned = false;
    OwnedRef waited_for =
        q->body->start(&PyTuple_GET_ITEM(arguments.get(), 0), q->record, &returned);
    if (!waited_for) return PYGEN_ERROR;
    if (returned) {
        *result = waited_for.release();
        return PYGEN_RETURN;
    }
    PyTypeObject* type = Py_TYPE(waited_for.get());
    unaryfunc await = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!await) {
        PyErr_Format(PyExc_TypeError, message::not_awaitable, type->tp_name);
        return fail_waiting(q);
    }
    OwnedRef iterator = OwnedRef::steal(await(waited_for.get()));
    if (!iterator) return fail_waiting(q);
    if (!PyIter_Check(iterator.get())) {
        PyErr_Format(PyExc_TypeError, message::await_not_iterator,
                     Py_TYPE(iterator.get())->tp_name);
        return fail_waiting(q);
    }
    q->awaited = iterator.release();
    q->state = QuestionState::waiting;
    return resume_body(q, StepKind::send, Py_None, result);
}

// The question's own context, entered: made at the first step from the current one, with
// the question's record in it.
static bool enter_question_context(QuestionAwaitable* q) noexcept {
    if (q->context) return PyContext_Enter(q->context) == 0;
    PyObject* variable = question_variable();
    if (!variable) return false;
    OwnedRef record = new_question_record();
    if (!record) return false;
    OwnedRef context = OwnedRef::steal(PyContext_CopyCurrent());
    if (!context || PyContext_Enter(context.get()) < 0) return false;
    OwnedRef token = OwnedRef::steal(PyContextVar_Set(variable, record.get()));
    q->context = context.release();
    q->record = record.release();
    if (token) return true;
    PyContext_Exit(q->context);
    return false;
}

static PySendResult step_question(QuestionAwaitable* q, StepKind kind, PyObject* arg,
                                  PyObject** result) noexcept {
    *result = nullptr;
    if (q->stepping) {
        PyErr_SetString(PyExc_ValueError, message::question_executing);
        return PYGEN_ERROR;
    }
    if (q->state != QuestionState::waiting && kind != StepKind::send) {
        // A body that never started, or has ended, just ends.
        q->state = QuestionState::done;
        Py_CLEAR(q->arguments);
        if (kind == StepKind::raise) {
            raise_thrown(arg);
            return PYGEN_ERROR;
        }
        *result = none_result();
        return PYGEN_RETURN;
    }
    if (q->state == QuestionState::done) {
        PyErr_SetString(PyExc_RuntimeError, message::question_reused);
        return PYGEN_ERROR;
    }
    if (q->state == QuestionState::fresh && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, message::question_sent_value);
        return PYGEN_ERROR;
    }
    if (!enter_question_context(q)) return PYGEN_ERROR;
    q->stepping = true;
    PySendResult r = q->state == QuestionState::fresh ? start_body(q, result)
                                                      : resume_body(q, kind, arg, result);
    q->stepping = false;
    if (r != PYGEN_NEXT) {
        q->state = QuestionState::done;
        Py_CLEAR(q->awaited);
    }
    // Leaving a context this thread entered cannot fail.
    PyContext_Exit(q->context);
    return r;
}

// The end of a step as an iterator reports it: the value sent out, or StopIteration with the
// body's result.
static PyObject* step_result(PySendResult r, PyObject* result) noexcept {
    OwnedRef value = OwnedRef::steal(result);
    if (r == PYGEN_NEXT) return value.release();
    if (r == PYGEN_ERROR) return nullptr;
    if (value.get() == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    OwnedRef stop = call_with_arguments(PyExc_StopIteration, value.get());
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

static PySendResult question_am_send(PyObject* self, PyObject* value, PyObject** result) noexcept {
    return step_question(as_question(self), StepKind::send, value, result);
}

static PyObject* question_iternext(PyObject* self) noexcept {
    PyObject* result;
    PySendResult r = step_question(as_question(self), StepKind::send, Py_None, &result);
    return step_result(r, result);
}

static PyObject* question_send(PyObject* self, PyObject* value) noexcept {
    PyObject* result;
    PySendResult r = step_question(as_question(self), StepKind::send, value, &result);
    return step_result(r, result);
}

static PyObject* question_throw(PyObject* self, PyObject* args) noexcept {
    PyObject *type, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
    PyObject* result;
    PySendResult r = step_question(as_question(self), StepKind::raise, args, &result);
    return step_result(r, result);
}

static PyObject* question_close(PyObject* self, PyObject*) noexcept {
    PyObject* result;
    PySendResult r = step_question(as_question(self), StepKind::close, nullptr, &result);
    OwnedRef value = OwnedRef::steal(result);
    return r == PYGEN_ERROR ? nullptr : none_result();
}

static PyObject* question_await(PyObject* self) noexcept {
    return OwnedRef::from_borrowed(self).release();
}

// A question dropped while it waits is closed, as a coroutine is: its statements stop. One
// dropped before its first step was never asked, and gets the warning the interpreter gives a
// coroutine never awaited, the usual sign of a missing `await`.
static void question_finalize(PyObject* self) noexcept {
    QuestionAwaitable* q = as_question(self);
    if (q->state == QuestionState::fresh) {
        ParkedError pending;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, message::question_never_awaited,
                             q->body->site->name()) < 0)
            PyErr_WriteUnraisable(self);
        pending.restore();
        return;
    }
    if (q->state != QuestionState::waiting || q->stepping) return;
    ParkedError pending;
    PyObject* result;
    if (step_question(q, StepKind::close, nullptr, &result) == PYGEN_ERROR)
        PyErr_WriteUnraisable(self);
    OwnedRef::steal(result).reset();
    pending.restore();
}

static int question_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    QuestionAwaitable* q = as_question(self);
    Py_VISIT(q->arguments);
    Py_VISIT(q->awaited);
    Py_VISIT(q->context);
    Py_VISIT(q->record);
    return 0;
}

static int question_clear(PyObject* self) noexcept {
    QuestionAwaitable* q = as_question(self);
    Py_CLEAR(q->arguments);
    Py_CLEAR(q->awaited);
    Py_CLEAR(q->context);
    Py_CLEAR(q->record);
    return 0;
}

static void question_dealloc(PyObject* self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life
    PyObject_GC_UnTrack(self);
    question_clear(self);
    PyObject_GC_Del(self);
}

// clang-format off
static PyMethodDef question_methods[] = {
    {"send",  reinterpret_cast<PyCFunction>(slot_fn(question_send)),  METH_O,       nullptr},
    {"throw", reinterpret_cast<PyCFunction>(slot_fn(question_throw)), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(slot_fn(question_close)), METH_NOARGS,  nullptr},
    {nullptr, nullptr, 0, nullptr},                                                // sentinel
};
// clang-format on

static PyAsyncMethods question_async = {question_await, nullptr, nullptr, question_am_send};

static bool question_type_ready() noexcept {
    PyTypeObject& t = question_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.ob_base.ob_base.ob_refcnt = 1;
    t.ob_base.ob_base.ob_type = &PyType_Type;
    t.tp_name = "quorvalentiscade.question";
    t.tp_basicsize = sizeof(QuestionAwaitable);
    t.tp_dealloc = question_dealloc;
    t.tp_as_async = &question_async;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = question_traverse;
    t.tp_clear = question_clear;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = question_iternext;
    t.tp_methods = question_methods;
    t.tp_finalize = question_finalize;
    return PyType_Ready(&t) == 0;
}

OwnedRef new_awaited_body(const AwaitedBody& body, PyObject* const* values,
                          Py_ssize_t count) noexcept {
    if (!question_type_ready()) return {};
    OwnedRef arguments = OwnedRef::steal(PyTuple_New(count));
    if (!arguments) return {};
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(arguments.get(), i, OwnedRef::from_borrowed(values[i]).release());
    QuestionAwaitable* q = PyObject_GC_New(QuestionAwaitable, &question_type);
    if (!q) return {};
    q->body = &body;
    q->arguments = arguments.release();
    q->awaited = q->context = q->record = nullptr;
    q->state = QuestionState::fresh;
    q->stepping = false;
    PyObject_GC_Track(q);
    return OwnedRef::steal(reinterpret_cast<PyObject*>(q));
}
