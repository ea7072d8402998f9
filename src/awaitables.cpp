// The awaitable of arun() and aask(): a coroutine-shaped object (send, throw, close, __await__)
// that runs a body around one await; the record of the sessions its question's statements
// run on; and the engine listeners that fill that record. What the body does is the runner's.
#include "awaitables.hpp"

#include <pythread.h>

#include "statement_stop.hpp"

// ---- the record of running statements ------------------------------------------------------

// One per question: which session each statement runs on while it runs, keyed by the DBAPI
// cursor that runs it. The question's task and the executor threads its tools run on share
// it, so the entries change under `lock` only. Once `stopped`, no statement starts for it.
struct StatementRecord {
    PyObject_HEAD
    PyThread_type_lock lock;
    PyObject* running;  // {cursor: (DBAPI connection, session id)}
    bool stopped;
};

static StatementRecord* as_record(PyObject* op) noexcept {
    return reinterpret_cast<StatementRecord*>(op);
}

// Holds a record's lock for a scope. A thread that must wait for it lets the others run, the
// one holding it among them.
class RecordLock {
  public:
    explicit RecordLock(StatementRecord* record) noexcept : lock_(record->lock) {
        if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) return;
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock_, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    ~RecordLock() { PyThread_release_lock(lock_); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

  private:
    PyThread_type_lock lock_;
};

static void statement_record_dealloc(PyObject* self) noexcept {
    StatementRecord* record = as_record(self);
    if (record->lock) PyThread_free_lock(record->lock);
    OwnedRef::steal(record->running).reset();
    PyObject_Free(self);
}

// What both static types of this file start with; each is readied at its first use.
static void type_header(PyTypeObject& t, const char* name, Py_ssize_t size,
                        destructor dealloc) noexcept {
    t.ob_base.ob_base.ob_refcnt = 1;
    t.ob_base.ob_base.ob_type = &PyType_Type;
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_dealloc = dealloc;
}

static PyTypeObject statement_record_type;

static bool statement_record_type_ready() noexcept {
    PyTypeObject& t = statement_record_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    type_header(t, "quorvalentiscade.statements", sizeof(StatementRecord),
                statement_record_dealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return PyType_Ready(&t) == 0;
}

static OwnedRef new_statement_record() noexcept {
    if (!statement_record_type_ready()) return {};
    StatementRecord* record = PyObject_New(StatementRecord, &statement_record_type);
    if (!record) return {};
    OwnedRef owner = OwnedRef::steal(reinterpret_cast<PyObject*>(record));
    record->running = nullptr;
    record->stopped = false;
    record->lock = PyThread_allocate_lock();
    if (!record->lock) {
        PyErr_NoMemory();
        return {};
    }
    record->running = PyDict_New();
    if (!record->running) return {};
    return owner;
}

// The context variable that holds the running question's record, made with the first question
// and kept in the module's record for the process.
static PyObject* statements_variable() noexcept {
    OwnedRef& variable = module_globals().statements_variable;
    if (!variable)
        variable = OwnedRef::steal(
            PyContextVar_New(PyUnicode_AsUTF8(interned(Name::statements_variable)), nullptr));
    return variable.get();
}

// The record of the question running in this thread's context: 1 with it in *record, 0 when
// no question runs here, -1 with the error set.
static int current_record(OwnedRef* record) noexcept {
    PyObject* variable = module_globals().statements_variable.get();
    if (!variable) return 0;  // no question has been asked yet
    PyObject* value;
    if (PyContextVar_Get(variable, nullptr, &value) < 0) return -1;
    *record = OwnedRef::steal(value);
    return value ? 1 : 0;
}

// Stops every statement the record holds and lets none start after. A stop that fails (the
// server refused the side connection, say) is reported as a RuntimeWarning naming the session;
// the statement then runs on to its own end, or to the server's time limit.
static bool stop_running_statements(PyObject* op) noexcept {
    StatementRecord* record = as_record(op);
    RecordLock held(record);
    record->stopped = true;
    OwnedRef entries = OwnedRef::steal(PyDict_Values(record->running));
    if (!entries) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), i);  // borrowed from `entries`
        PyObject* session = PyTuple_GET_ITEM(entry, 1);
        if (stop_statement(PyTuple_GET_ITEM(entry, 0), session)) continue;
        ParkedError failed;
        OwnedRef why = OwnedRef::steal(PyObject_Str(failed.value.get()));
        if (!why) return false;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, message::stop_failed, session, why.get()) < 0)
            return false;
    }
    return true;
}

// ---- the engine listeners ------------------------------------------------------------------

// before_cursor_execute(conn, cursor, statement, parameters, context, executemany): the
// statement about to run is the question's until it ends; a stopped question runs no more.
static PyObject* statement_starts(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 2) return PyErr_Format(PyExc_TypeError, message::cursor_listener_arguments, nargs);
    OwnedRef record;
    int found = current_record(&record);
    if (found <= 0) return found < 0 ? nullptr : none_result();
    PyObject* cursor = args[1];
    OwnedRef connection = get_attribute(cursor, Name::connection);
    if (!connection) return nullptr;
    OwnedRef session = call_method(connection.get(), Name::thread_id);
    if (!session) return nullptr;
    OwnedRef entry = OwnedRef::steal(PyTuple_Pack(2, connection.get(), session.get()));
    if (!entry) return nullptr;
    RecordLock held(as_record(record.get()));
    if (as_record(record.get())->stopped) {
        PyErr_SetString(PyExc_RuntimeError, message::question_stopped);
        return nullptr;
    }
    if (PyDict_SetItem(as_record(record.get())->running, cursor, entry.get()) < 0) return nullptr;
    return none_result();
}

// The statement that `cursor` ran has ended, with its result or its error.
static PyObject* statement_ended(PyObject* cursor) noexcept {
    OwnedRef record;
    int found = current_record(&record);
    if (found <= 0) return found < 0 ? nullptr : none_result();
    PyObject* running = as_record(record.get())->running;
    OwnedRef entry;  // released after the lock, as its last holder may be
    {
        RecordLock held(as_record(record.get()));
        entry = OwnedRef::from_borrowed(PyDict_GetItemWithError(running, cursor));
        if (!entry) return PyErr_Occurred() ? nullptr : none_result();
        if (PyDict_DelItem(running, cursor) < 0) return nullptr;
    }
    return none_result();
}

// after_cursor_execute(conn, cursor, statement, parameters, context, executemany)
static PyObject* statement_succeeded(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 2) return PyErr_Format(PyExc_TypeError, message::cursor_listener_arguments, nargs);
    return statement_ended(args[1]);
}

// handle_error(exception_context): the cursor is its execution context's, when the error came
// late enough for there to be one.
static PyObject* statement_failed(PyObject*, PyObject* exception_context) noexcept {
    OwnedRef execution = get_attribute(exception_context, Name::execution_context);
    if (!execution) return nullptr;
    if (execution.get() == Py_None) return none_result();
    OwnedRef cursor;
    int found = optional_attribute(execution.get(), interned(Name::cursor), &cursor);
    if (found <= 0) return found < 0 ? nullptr : none_result();
    return statement_ended(cursor.get());
}

// The listeners' rows live at file scope, as the guard's do (a function-local static would
// bring in the runtime's thread-safe initialisation guard).
// clang-format off
static PyMethodDef statement_listeners[] = {
    // name                     function                                                        flags
    {"before_cursor_execute", reinterpret_cast<PyCFunction>(slot_fn(statement_starts)),    METH_FASTCALL, nullptr},
    {"after_cursor_execute",  reinterpret_cast<PyCFunction>(slot_fn(statement_succeeded)), METH_FASTCALL, nullptr},
    {"handle_error",          reinterpret_cast<PyCFunction>(slot_fn(statement_failed)),    METH_O,        nullptr},
};
// clang-format on

bool attach_statement_tracking(PyObject* engine) noexcept {
    OwnedRef from_list = OwnedRef::steal(PyTuple_Pack(1, interned(Name::listen)));
    if (!from_list) return false;
    OwnedRef event = import_module(interned(Name::mod_sqlalchemy_event), from_list.get());
    if (!event) return false;
    OwnedRef listen = get_attribute(event.get(), Name::listen);
    if (!listen) return false;
    for (PyMethodDef& row : statement_listeners) {
        OwnedRef listener =
            OwnedRef::steal(PyCFunction_NewEx(&row, nullptr, interned(Name::module_name)));
        if (!listener) return false;
        OwnedRef name = OwnedRef::steal(PyUnicode_InternFromString(row.ml_name));
        if (!name || !call_with_arguments(listen.get(), engine, name.get(), listener.get()))
            return false;
    }
    return true;
}

// ---- the awaitable -------------------------------------------------------------------------

enum class QuestionState : unsigned char { fresh, waiting, done };

struct QuestionAwaitable {
    PyObject_HEAD
    const AwaitedBody* body;  // static, not owned
    PyObject* self;           // the body's arguments, until it starts
    PyObject* query;
    PyObject* awaited;  // the iterator of what the body waits for, while it waits
    PyObject* context;  // the question's own, from its first step on
    PyObject* record;   // its running statements, held by the context as well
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
    PyObject* type = stop.type.release();
    PyObject* value = stop.value.release();
    PyObject* traceback = stop.traceback.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef owned_type = OwnedRef::steal(type), owned_traceback = OwnedRef::steal(traceback);
    OwnedRef exception = OwnedRef::steal(value);
    return get_attribute(exception.get(), Name::value);
}

// The body's result from what the await gave.
static PySendResult finish_body(QuestionAwaitable* q, PyObject* awaited,
                                PyObject** result) noexcept {
    OwnedRef value = q->body->finish(awaited);
    if (!value) return PYGEN_ERROR;
    *result = value.release();
    return PYGEN_RETURN;
}

static PySendResult fail_waiting(QuestionAwaitable* q) noexcept {
    q->body->site->fail(q->body->await_line);
    return PYGEN_ERROR;
}

// Whether throw(*args) cancels the question: it throws asyncio's CancelledError, as a task's
// cancel() and a wait_for that runs out do. A task also throws in the error of a future the
// body waited for, and that is the body's to handle. -1 with the error set.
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

// One step of a waiting body: what it waits for gets the value, the exception or the close.
// A cancellation or a close stops the question's statements first, so that the statement is
// stopped in its server before the cancellation reaches the body and its caller.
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
    int cancels = kind == StepKind::close ? 1 : throws_cancellation(arg);
    if (cancels < 0 || (cancels && !stop_running_statements(q->record))) return fail_waiting(q);
    Name method = kind == StepKind::raise ? Name::throw_ : Name::close;
    OwnedRef leave;
    int found = optional_attribute(q->awaited, interned(method), &leave);
    if (found < 0) return fail_waiting(q);
    if (kind == StepKind::close) {
        if (found && !call_with_arguments(leave.get())) return fail_waiting(q);
        *result = none_result();
        return PYGEN_RETURN;
    }
    if (!found) {
        raise_thrown(arg);
        return fail_waiting(q);
    }
    OwnedRef value = call_with_tuple(leave.get(), arg, nullptr);
    if (value) {
        *result = value.release();
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return fail_waiting(q);
    OwnedRef awaited = take_stop_iteration_value();  // what it waited for ended all the same
    if (!awaited) return fail_waiting(q);
    return finish_body(q, awaited.get(), result);
}

// The first step: the body up to its await, then the first send to what it waits for.
static PySendResult start_body(QuestionAwaitable* q, PyObject** result) noexcept {
    OwnedRef self = OwnedRef::steal(std::exchange(q->self, nullptr));
    OwnedRef query = OwnedRef::steal(std::exchange(q->query, nullptr));
    bool returned = false;
    OwnedRef waited_for = q->body->start(self.get(), query.get(), &returned);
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
    PyObject* variable = statements_variable();
    if (!variable) return false;
    OwnedRef record = new_statement_record();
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
        Py_CLEAR(q->self);
        Py_CLEAR(q->query);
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

// A question dropped while it waits is closed, as a coroutine is: its statements stop.
static void question_finalize(PyObject* self) noexcept {
    QuestionAwaitable* q = as_question(self);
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
    Py_VISIT(q->self);
    Py_VISIT(q->query);
    Py_VISIT(q->awaited);
    Py_VISIT(q->context);
    Py_VISIT(q->record);
    return 0;
}

static int question_clear(PyObject* self) noexcept {
    QuestionAwaitable* q = as_question(self);
    Py_CLEAR(q->self);
    Py_CLEAR(q->query);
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

static PyTypeObject question_type;

static bool question_type_ready() noexcept {
    PyTypeObject& t = question_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    type_header(t, "quorvalentiscade.question", sizeof(QuestionAwaitable), question_dealloc);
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

OwnedRef new_awaited_body(const AwaitedBody& body, PyObject* self, PyObject* query) noexcept {
    if (!question_type_ready()) return {};
    QuestionAwaitable* q = PyObject_GC_New(QuestionAwaitable, &question_type);
    if (!q) return {};
    q->body = &body;
    q->self = OwnedRef::from_borrowed(self).release();
    q->query = OwnedRef::from_borrowed(query).release();
    q->awaited = q->context = q->record = nullptr;
    q->state = QuestionState::fresh;
    q->stepping = false;
    PyObject_GC_Track(q);
    return OwnedRef::steal(reinterpret_cast<PyObject*>(q));
}
