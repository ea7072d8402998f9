// The Answer and Step types and the record of one question: LangChain's callbacks report each
// tool call into it, the statement listeners each statement's start and its result, and the
// Answer is read out of it once the agent is done; a question left while it waits has the
// statements the record holds stopped in their servers. Nothing here runs a statement; asking
// the agent is the runner's concern.
#include "answers.hpp"

#include <pythread.h>
#include <structmember.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <utility>

#include "option_checks.hpp"
#include "statement_stop.hpp"

// ---- Answer and Step ---------------------------------------------------------------------------

namespace {

enum StepField : int { kTool, kInput, kObservation, kStatus, kSeconds, kStepFields };
enum AnswerField : int {
    kText,
    kSql,
    kColumns,
    kRows,
    kTruncated,
    kSteps,
    kStopped,
    kAnswerFields
};
constexpr int kMostFields = kAnswerFields;

// An Answer or a Step: its fields are set once, when the record makes it, and never again.
struct RecordedValue {
    PyObject_HEAD
    PyObject* fields[kMostFields];
};

constexpr Py_ssize_t field_offset(int i) noexcept {
    return Py_ssize_t(offsetof(RecordedValue, fields) + size_t(i) * sizeof(PyObject*));
}

}  // namespace

static RecordedValue* as_value(PyObject* self) noexcept {
    return reinterpret_cast<RecordedValue*>(self);
}

// The slots of an object whose references are all in its `fields` array.
template <class Object>
int fields_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    for (PyObject* field : reinterpret_cast<Object*>(self)->fields) Py_VISIT(field);
    return 0;
}

template <class Object>
int fields_clear(PyObject* self) noexcept {
    for (PyObject*& field : reinterpret_cast<Object*>(self)->fields) Py_CLEAR(field);
    return 0;
}

template <class Object>
void fields_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    fields_clear<Object>(self);
    Py_TYPE(self)->tp_free(self);
}

// Step(tool='sql_db_query', input='SELECT ...', status='ok', seconds=0.004)
static PyObject* step_repr(PyObject* self) noexcept {
    PyObject* const* f = as_value(self)->fields;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", PyFloat_AsDouble(f[kSeconds]));
    return PyUnicode_FromFormat(message::step_repr, f[kTool], f[kInput], f[kStatus], seconds);
}

// Answer(text='...', sql='...', rows=1, truncated=False, steps=2, stopped='final-answer'): the
// rows and steps as their counts.
static PyObject* answer_repr(PyObject* self) noexcept {
    PyObject* const* f = as_value(self)->fields;
    OwnedRef rows = f[kRows] == Py_None
                        ? new_ref(Py_None)
                        : OwnedRef::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(f[kRows])));
    if (!rows) return nullptr;
    return PyUnicode_FromFormat(message::answer_repr, f[kText], f[kSql], rows.get(), f[kTruncated],
                                PyTuple_GET_SIZE(f[kSteps]), f[kStopped]);
}

// clang-format off
static PyMemberDef step_members[] = {
    // name          type       offset                     flags     doc
    {"tool",         T_OBJECT,  field_offset(kTool),        READONLY, message::doc_step_tool},
    {"input",        T_OBJECT,  field_offset(kInput),       READONLY, message::doc_step_input},
    {"observation",  T_OBJECT,  field_offset(kObservation), READONLY, message::doc_step_observation},
    {"status",       T_OBJECT,  field_offset(kStatus),      READONLY, message::doc_step_status},
    {"seconds",      T_OBJECT,  field_offset(kSeconds),     READONLY, message::doc_step_seconds},
    {nullptr, 0, 0, 0, nullptr},                                                   // sentinel
};
static PyMemberDef answer_members[] = {
    {"text",         T_OBJECT,  field_offset(kText),        READONLY, message::doc_answer_text},
    {"sql",          T_OBJECT,  field_offset(kSql),         READONLY, message::doc_answer_sql},
    {"columns",      T_OBJECT,  field_offset(kColumns),     READONLY, message::doc_answer_columns},
    {"rows",         T_OBJECT,  field_offset(kRows),        READONLY, message::doc_answer_rows},
    {"truncated",    T_OBJECT,  field_offset(kTruncated),   READONLY, message::doc_answer_truncated},
    {"steps",        T_OBJECT,  field_offset(kSteps),       READONLY, message::doc_answer_steps},
    {"stopped",      T_OBJECT,  field_offset(kStopped),     READONLY, message::doc_answer_stopped},
    {nullptr, 0, 0, 0, nullptr},                                                   // sentinel
};
// clang-format on

// Static types, filled in when readied (a static PyTypeObject cannot be initialised field by
// field in C++17).
static PyTypeObject step_type, answer_type, question_record_type;

// The shape the three types share: GC objects of `Object`, their references in its `fields`,
// that Python cannot make itself.
template <class Object>
bool ready_type(PyTypeObject& t, const char* name, const char* doc,
                destructor dealloc = fields_dealloc<Object>) noexcept {
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.ob_base.ob_base.ob_refcnt = 1;
    t.ob_base.ob_base.ob_type = &PyType_Type;
    t.tp_name = name;
    t.tp_doc = doc;
    t.tp_basicsize = Py_ssize_t(sizeof(Object));
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = fields_traverse<Object>;
    t.tp_clear = fields_clear<Object>;
    t.tp_dealloc = dealloc;
    return PyType_Ready(&t) == 0;
}

// A new Answer or Step holding `values` (borrowed; each takes its own reference).
static OwnedRef make_value(PyTypeObject* type, PyObject* const* values, int count) noexcept {
    OwnedRef made = OwnedRef::steal(type->tp_alloc(type, 0));
    if (!made) return {};
    for (int i = 0; i < count; ++i)
        as_value(made.get())->fields[i] = OwnedRef::from_borrowed(values[i]).release();
    return made;
}

int make_answer_types() noexcept {
    step_type.tp_repr = step_repr;
    step_type.tp_members = step_members;
    answer_type.tp_repr = answer_repr;
    answer_type.tp_members = answer_members;
    if (!ready_type<RecordedValue>(step_type, "quorvalentiscade.Step", message::step_doc) ||
        !ready_type<RecordedValue>(answer_type, "quorvalentiscade.Answer", message::answer_doc))
        return -1;
    PyObject* dict = module_globals().module_dict.get();
    const std::pair<PyTypeObject*, Name> types[] = {{&answer_type, Name::Answer},
                                                    {&step_type, Name::Step}};
    for (const auto& [type, name] : types)
        if (PyDict_SetItem(dict, interned(name), reinterpret_cast<PyObject*>(type)) < 0) return -1;
    return 0;
}

// ---- the record of one question ------------------------------------------------------------

namespace {

enum RecordField : int {
    kStepsTaken,  // list of Step
    kActionTool,  // the tool the agent chose last, until its run ends
    kActionInput,
    kToolRun,      // the run id of that tool's run, while it runs
    kStepColumns,  // the last statement's result within that run
    kStepRows,
    kAnswerSql,  // the last query step that succeeded, and its result
    kAnswerColumns,
    kAnswerRows,
    kAskedAgent,   // the copy of the agent that answers, once asked
    kRunning,      // {DBAPI cursor: (DBAPI connection, session id)} while each statement runs
    kUnreadCalls,  // the model's last reply outside a tool: its tool calls that did not parse,
                   // when it had no other
    kRecordFields
};

using Clock = std::chrono::steady_clock;

// Made for one question and dropped with it; only the context that asks it sees it, and the
// contexts LangChain copies from it for the threads its tools run on. Those threads share the
// statements that run, which change under `lock` only. Once `stopped`, no statement starts for
// the question.
struct QuestionRecord {
    PyObject_HEAD
    PyObject* fields[kRecordFields];
    PyThread_type_lock lock;
    Clock::time_point asked_at;
    Clock::time_point step_started;
    bool awaiting_tool;   // an action was chosen and its tool has not started
    bool model_spoke;     // the model answered since the last tool run ended
    bool answered;        // the agent finished on the model's own final answer
    bool step_truncated;  // within the tool run under way
    bool step_refused;
    bool step_failed;
    bool step_malformed;  // the tool's schema refused the arguments the model gave it
    bool answer_truncated;
    bool stopped;
};

}  // namespace

static QuestionRecord* as_record(PyObject* self) noexcept {
    return reinterpret_cast<QuestionRecord*>(self);
}

// The record holds its lock as well as its fields.
static void question_record_dealloc(PyObject* self) noexcept {
    PyThread_type_lock lock = as_record(self)->lock;
    fields_dealloc<QuestionRecord>(self);
    if (lock) PyThread_free_lock(lock);
}

// Holds a record's lock for a scope. A thread that must wait for it lets the others run, the
// one holding it among them.
class RecordLock {
  public:
    explicit RecordLock(QuestionRecord* record) noexcept : lock_(record->lock) {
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

// field = value (null: unset); the new value goes in first, the old one is released last.
static void set_field(QuestionRecord* record, RecordField field, PyObject* value) noexcept {
    Py_XSETREF(record->fields[field], Py_XNewRef(value));
}

static PyObject* field_or_none(QuestionRecord* record, RecordField field) noexcept {
    PyObject* value = record->fields[field];
    return value ? value : Py_None;
}

OwnedRef new_question_record() noexcept {
    if (!ready_type<QuestionRecord>(question_record_type, "quorvalentiscade.QuestionRecord",
                                    nullptr, question_record_dealloc))
        return {};
    OwnedRef made = OwnedRef::steal(question_record_type.tp_alloc(&question_record_type, 0));
    if (!made) return {};
    QuestionRecord* record = as_record(made.get());
    OwnedRef steps = OwnedRef::steal(PyList_New(0));
    if (!steps) return {};
    set_field(record, kStepsTaken, steps.get());
    OwnedRef running = OwnedRef::steal(PyDict_New());
    if (!running) return {};
    set_field(record, kRunning, running.get());
    record->lock = PyThread_allocate_lock();
    if (!record->lock) {
        PyErr_NoMemory();
        return {};
    }
    return made;
}

PyObject* question_variable() noexcept {
    return context_variable(module_globals().question_variable, "quorvalentiscade.question");
}

// The record of the question asked in this context, or null (with the error set on failure).
static OwnedRef current_record() noexcept {
    PyObject* variable = question_variable();
    return variable ? context_value(variable) : OwnedRef();
}

int question_being_recorded() noexcept {
    OwnedRef record = current_record();
    return record ? 1 : PyErr_Occurred() ? -1 : 0;
}

bool record_statement_result(PyObject* columns, PyObject* rows, bool truncated) noexcept {
    OwnedRef held = current_record();
    if (!held) return !PyErr_Occurred();
    QuestionRecord* record = as_record(held.get());
    if (!record->fields[kToolRun]) return true;
    set_field(record, kStepColumns, columns);
    set_field(record, kStepRows, rows);
    record->step_truncated = truncated;
    return true;
}

bool record_statement_start(PyObject* cursor) noexcept {
    OwnedRef held = current_record();
    if (!held) return !PyErr_Occurred();
    OwnedRef connection = get_attribute(cursor, Name::connection);
    if (!connection) return false;
    OwnedRef session = call_method(connection.get(), Name::thread_id);
    if (!session) return false;
    OwnedRef entry = OwnedRef::steal(PyTuple_Pack(2, connection.get(), session.get()));
    if (!entry) return false;
    QuestionRecord* record = as_record(held.get());
    RecordLock locked(record);
    if (record->stopped) {
        PyErr_SetString(PyExc_RuntimeError, message::question_stopped);
        return false;
    }
    return PyDict_SetItem(record->fields[kRunning], cursor, entry.get()) == 0;
}

bool record_statement_end(PyObject* cursor) noexcept {
    OwnedRef held = current_record();
    if (!held) return !PyErr_Occurred();
    QuestionRecord* record = as_record(held.get());
    OwnedRef entry;  // released after the lock, as its last holder may be
    RecordLock locked(record);
    entry = OwnedRef::from_borrowed(PyDict_GetItemWithError(record->fields[kRunning], cursor));
    if (!entry) return !PyErr_Occurred();
    return PyDict_DelItem(record->fields[kRunning], cursor) == 0;
}

// How long a cancelled question's stop waits for the server: a stop that cannot be sent at once
// is of no use to a caller that is leaving.
constexpr double kStopSeconds = 5;

bool stop_recorded_statements(PyObject* held, bool for_good) noexcept {
    QuestionRecord* record = as_record(held);
    RecordLock locked(record);
    if (for_good) record->stopped = true;
    OwnedRef entries = OwnedRef::steal(PyDict_Values(record->fields[kRunning]));
    if (!entries) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), i);  // borrowed from `entries`
        PyObject* session = PyTuple_GET_ITEM(entry, 1);
        if (stop_statement(PyTuple_GET_ITEM(entry, 0), session, StopScope::statement, kStopSeconds))
            continue;
        ParkedError failed;
        OwnedRef why = OwnedRef::steal(PyObject_Str(failed.value.get()));
        if (!why) return false;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, message::stop_failed, session, why.get()) < 0)
            return false;
    }
    return true;
}

bool record_statement_failure(bool refused) noexcept {
    OwnedRef held = current_record();
    if (!held) return !PyErr_Occurred();
    QuestionRecord* record = as_record(held.get());
    if (!record->fields[kToolRun]) return true;
    (refused ? record->step_refused : record->step_failed) = true;
    return true;
}

// ---- what LangChain's callbacks report -----------------------------------------------------

// The value of keyword `name` in a vectorcall's arguments, borrowed from them; null if absent.
static PyObject* keyword_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  Name name) noexcept {
    if (!kwnames) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (key == interned(name) || PyUnicode_Compare(key, interned(name)) == 0)
            return args[nargs + i];
    }
    return nullptr;
}

static bool text_is(PyObject* value, Name text) noexcept {
    return PyUnicode_Check(value) && PyUnicode_Compare(value, interned(text)) == 0;
}

// The statement a query tool's input names: the text itself, or a tool call's "query" argument.
static OwnedRef statement_of(PyObject* input) noexcept {
    if (PyDict_Check(input)) {
        PyObject* query = PyDict_GetItemWithError(input, interned(Name::query));
        if (query) return OwnedRef::from_borrowed(query);
        if (PyErr_Occurred()) return {};
    }
    return OwnedRef::from_borrowed(input);
}

// The status of the tool run that just ended, the model having been shown `observation`.
static Name step_status(QuestionRecord* record, PyObject* observation, bool raised) noexcept {
    if (record->step_malformed ||
        text_is(field_or_none(record, kActionTool), Name::text_exception_tool))
        return Name::text_parse_error;
    if (record->step_refused) return Name::text_refused;
    if (raised || record->step_failed) return Name::text_error;
    // LangChain's SQL tools answer a failure with its text after "Error: ".
    if (PyUnicode_Check(observation) &&
        PyUnicode_Tailmatch(observation, interned(Name::text_error_prefix), 0, PY_SSIZE_T_MAX,
                            -1) == 1)
        return Name::text_error;
    return Name::text_ok;
}

// The tool run under way has ended: its Step goes into the record and, for a query that
// succeeded, its statement and result become what the answer rests on.
static bool end_step(QuestionRecord* record, PyObject* observation, bool raised) noexcept {
    double seconds = std::chrono::duration<double>(Clock::now() - record->step_started).count();
    OwnedRef elapsed = OwnedRef::steal(PyFloat_FromDouble(seconds));
    if (!elapsed) return false;
    Name status = step_status(record, observation, raised);
    PyObject* values[kStepFields] = {field_or_none(record, kActionTool),
                                     field_or_none(record, kActionInput), observation,
                                     interned(status), elapsed.get()};
    OwnedRef step = make_value(&step_type, values, kStepFields);
    if (!step || PyList_Append(record->fields[kStepsTaken], step.get()) < 0) return false;
    if (status == Name::text_ok && text_is(values[kTool], Name::text_query_tool)) {
        OwnedRef sql = statement_of(values[kInput]);
        if (!sql) return false;
        set_field(record, kAnswerSql, sql.get());
        set_field(record, kAnswerColumns, record->fields[kStepColumns]);
        set_field(record, kAnswerRows, record->fields[kStepRows]);
        record->answer_truncated = record->step_truncated;
    }
    for (RecordField field : {kActionTool, kActionInput, kToolRun, kStepColumns, kStepRows})
        set_field(record, field, nullptr);
    record->step_truncated = record->step_refused = record->step_failed = false;
    record->step_malformed = false;
    record->model_spoke = false;
    return true;
}

// on_agent_action(action, ...): the tool the agent chose and what it asked of it.
static PyObject* record_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject*) noexcept {
    QuestionRecord* record = as_record(self);
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::callback_arguments, nargs);
    OwnedRef tool = get_attribute(args[0], Name::tool);
    if (!tool) return nullptr;
    // For a malformed reply, what the model said rather than the text it is sent back.
    OwnedRef input = get_attribute(
        args[0], text_is(tool.get(), Name::text_exception_tool) ? Name::log : Name::tool_input);
    if (!input) return nullptr;
    set_field(record, kActionTool, tool.get());
    set_field(record, kActionInput, input.get());
    record->awaiting_tool = true;
    return none_result();
}

// on_tool_start(serialized, input_str, *, run_id, ...): the chosen tool's run begins. A tool
// started from inside another one is not a step of its own.
static PyObject* record_tool_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    QuestionRecord* record = as_record(self);
    if (!record->awaiting_tool) return none_result();
    PyObject* run_id = keyword_argument(args, nargs, kwnames, Name::run_id);
    set_field(record, kToolRun, run_id ? run_id : Py_None);
    record->awaiting_tool = false;
    record->step_started = Clock::now();
    return none_result();
}

// Whether the run that ended (`args`' run_id) is the step's own.
static int ends_step(QuestionRecord* record, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    PyObject* step_run = record->fields[kToolRun];
    if (!step_run || nargs < 1) return 0;
    PyObject* run_id = keyword_argument(args, nargs, kwnames, Name::run_id);
    if (!run_id || run_id == step_run) return 1;
    return PyObject_RichCompareBool(run_id, step_run, Py_EQ);
}

// on_tool_end(output, *, run_id, ...): what the tool answered is what the model sees.
static PyObject* record_tool_end(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
    QuestionRecord* record = as_record(self);
    int own = ends_step(record, args, nargs, kwnames);
    if (own < 0 || (own && !end_step(record, args[0], false))) return nullptr;
    return none_result();
}

// on_tool_error(error, *, run_id, ...): the tool raised; the run ends with that exception.
static PyObject* record_tool_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    QuestionRecord* record = as_record(self);
    int own = ends_step(record, args, nargs, kwnames);
    if (own <= 0) return own < 0 ? nullptr : none_result();
    OwnedRef text = OwnedRef::steal(PyObject_Str(args[0]));
    if (!text || !end_step(record, text.get(), true)) return nullptr;
    return none_result();
}

// The tool calls of a chat reply (`response`, an LLMResult) whose arguments did not parse, when
// the reply holds no tool call that did, in either of the places LangChain's tool agents look:
// such a reply the agents take for a final answer, its text (often empty) for the answer. Null
// for any other reply, with the error set if reading it failed.
static OwnedRef unread_tool_calls(PyObject* response) noexcept {
    OwnedRef generations, message, unread, parsed, extra;
    if (optional_attribute(response, interned(Name::generations), &generations) <= 0 ||
        !PyList_Check(generations.get()) || PyList_GET_SIZE(generations.get()) == 0)
        return {};
    PyObject* first = PyList_GET_ITEM(generations.get(), 0);
    if (!PyList_Check(first) || PyList_GET_SIZE(first) == 0 ||
        optional_attribute(PyList_GET_ITEM(first, 0), interned(Name::message), &message) <= 0 ||
        optional_attribute(message.get(), interned(Name::invalid_tool_calls), &unread) <= 0 ||
        !PyList_Check(unread.get()) || PyList_GET_SIZE(unread.get()) == 0)
        return {};
    int found = optional_attribute(message.get(), interned(Name::tool_calls), &parsed);
    if (found < 0 || (found && PyObject_IsTrue(parsed.get()) != 0)) return {};
    found = optional_attribute(message.get(), interned(Name::additional_kwargs), &extra);
    if (found < 0) return {};
    if (found && PyDict_Check(extra.get())) {
        PyObject* calls = PyDict_GetItemWithError(extra.get(), interned(Name::tool_calls));
        if (calls ? PyObject_IsTrue(calls) != 0 : PyErr_Occurred() != nullptr) return {};
    }
    return unread;
}

// on_llm_end(response, ...): the model answered. A reply of the agent's own (not one asked for
// inside a tool) is read for tool calls that did not parse.
static PyObject* record_model_reply(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject*) noexcept {
    QuestionRecord* record = as_record(self);
    record->model_spoke = true;
    if (nargs >= 1 && !record->fields[kToolRun]) {
        OwnedRef unread = unread_tool_calls(args[0]);
        if (!unread && PyErr_Occurred()) return nullptr;
        set_field(record, kUnreadCalls, unread.get());
    }
    return none_result();
}

// The agent took a reply whose tool calls did not parse for its final answer: each call is a
// step of a malformed reply, which nothing answered, and the agent did not answer.
static bool end_on_unread_calls(QuestionRecord* record) noexcept {
    PyObject* calls = record->fields[kUnreadCalls];
    OwnedRef no_time = OwnedRef::steal(PyFloat_FromDouble(0.0));
    if (!no_time) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calls); ++i) {
        PyObject* values[kStepFields] = {interned(Name::text_exception_tool),
                                         PyList_GET_ITEM(calls, i), Py_None,
                                         interned(Name::text_parse_error), no_time.get()};
        OwnedRef step = make_value(&step_type, values, kStepFields);
        if (!step || PyList_Append(record->fields[kStepsTaken], step.get()) < 0) return false;
    }
    record->answered = false;
    return true;
}

// on_agent_finish(finish, ...): the agent ends. It answered if the model spoke since the last
// tool run, in a reply that was not a malformed tool call; the executor's own stop at a limit
// asks the model nothing.
static PyObject* record_finish(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    QuestionRecord* record = as_record(self);
    record->answered = record->model_spoke;
    if (record->answered && record->fields[kUnreadCalls] && !end_on_unread_calls(record))
        return nullptr;
    return none_result();
}

// The callbacks' rows live at file scope, as the connection guard's listeners' do.
// clang-format off
static PyMethodDef record_callbacks[] = {
    {"on_agent_action",  reinterpret_cast<PyCFunction>(slot_fn(record_action)),      METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"on_tool_start",    reinterpret_cast<PyCFunction>(slot_fn(record_tool_start)),  METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"on_tool_end",      reinterpret_cast<PyCFunction>(slot_fn(record_tool_end)),    METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"on_tool_error",    reinterpret_cast<PyCFunction>(slot_fn(record_tool_error)),  METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"on_llm_end",       reinterpret_cast<PyCFunction>(slot_fn(record_model_reply)), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"on_agent_finish",  reinterpret_cast<PyCFunction>(slot_fn(record_finish)),      METH_FASTCALL | METH_KEYWORDS, nullptr},
};
// clang-format on

// A LangChain callback handler whose events above report into `record`: a plain
// BaseCallbackHandler with the record's functions as its own attributes, so LangChain's
// managers take it as any handler. A failure in one of them ends the agent's run rather than
// leave a record that says less than happened.
static OwnedRef record_handler(PyObject* record) noexcept {
    OwnedRef from_list = OwnedRef::steal(PyList_New(1));
    if (!from_list) return {};
    PyList_SET_ITEM(from_list.get(), 0,
                    OwnedRef::from_borrowed(interned(Name::BaseCallbackHandler)).release());
    OwnedRef callbacks = import_module(interned(Name::mod_callbacks), from_list.get());
    if (!callbacks) return {};
    OwnedRef handler_class = get_attribute(callbacks.get(), Name::BaseCallbackHandler);
    if (!handler_class) return {};
    OwnedRef handler = call_with_arguments(handler_class.get());
    // run_inline: an async run calls the callbacks in the loop's thread, as they are cheap and
    // touch only the record, rather than send each to an executor thread.
    if (!handler || !set_attribute(handler.get(), Name::raise_error, Py_True) ||
        !set_attribute(handler.get(), Name::run_inline, Py_True))
        return {};
    for (PyMethodDef& def : record_callbacks) {
        OwnedRef callback =
            OwnedRef::steal(PyCFunction_NewEx(&def, record, interned(Name::module_name)));
        if (!callback || PyObject_SetAttrString(handler.get(), def.ml_name, callback.get()) < 0)
            return {};
    }
    return handler;
}

// ---- asking ----------------------------------------------------------------------------------

// The handle_validation_error of ask()'s tools: arguments that the tool's schema refuses are a
// malformed reply, which goes back to the model with what was wrong, as the agent's own
// malformed replies do.
static PyObject* refuse_tool_arguments(PyObject*, PyObject* error) noexcept {
    OwnedRef held = current_record();
    if (held) {
        QuestionRecord* record = as_record(held.get());
        if (record->fields[kToolRun]) record->step_malformed = true;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyUnicode_FromFormat(message::tool_arguments_refused, error);
}

static PyMethodDef refuse_arguments_def = {"refuse_tool_arguments", refuse_tool_arguments, METH_O,
                                           nullptr};

// The agent's tools for ask()'s copy: each that would raise for arguments its schema refuses
// is copied to send them back instead. Null with the error set; the agent's own list, which
// run() uses, is not changed.
static OwnedRef tools_for_question(PyObject* tools) noexcept {
    OwnedRef copied = OwnedRef::steal(PyList_New(0));
    if (!copied) return {};
    OwnedRef refuse, update;
    Py_ssize_t count = PyList_GET_SIZE(tools);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* tool = PyList_GET_ITEM(tools, i);
        OwnedRef handling;
        int found = optional_attribute(tool, interned(Name::handle_validation_error), &handling);
        if (found < 0) return {};
        int handled = found ? PyObject_IsTrue(handling.get()) : 1;
        if (handled < 0) return {};
        OwnedRef kept = OwnedRef::from_borrowed(tool);
        if (!handled) {
            if (!update) {
                refuse = OwnedRef::steal(
                    PyCFunction_NewEx(&refuse_arguments_def, nullptr, interned(Name::module_name)));
                update = OwnedRef::steal(PyDict_New());
                if (!refuse || !update ||
                    PyDict_SetItem(update.get(), interned(Name::handle_validation_error),
                                   refuse.get()) < 0)
                    return {};
            }
            OwnedRef copy = get_attribute(tool, Name::model_copy);
            if (!copy) return {};
            OwnedRef keywords = OwnedRef::steal(PyDict_New());
            if (!keywords ||
                PyDict_SetItem(keywords.get(), interned(Name::update), update.get()) < 0)
                return {};
            kept = call_with_tuple(copy.get(), module_globals().empty_tuple.get(), keywords.get());
            if (!kept) return {};
        }
        if (PyList_Append(copied.get(), kept.get()) < 0) return {};
    }
    return copied;
}

// What ask() changes for its own copy of the agent: a malformed reply goes back to the model
// (unless the agent already says how), and the limits given. Null with the error set.
static OwnedRef copy_changes(PyObject* agent, PyObject* max_steps, PyObject* time_limit) noexcept {
    // The limits are checked before anything of the agent is read.
    long long steps = 0;
    double seconds = 0;
    if ((max_steps != Py_None && !read_count(max_steps, message::max_steps_not_int,
                                             message::max_steps_too_small, &steps)) ||
        (time_limit != Py_None && !read_seconds(time_limit, message::time_limit_not_number,
                                                message::time_limit_not_positive, &seconds)))
        return {};
    OwnedRef changes = OwnedRef::steal(PyDict_New());
    if (!changes) return {};
    OwnedRef handling = get_attribute(agent, Name::handle_parsing_errors);
    if (!handling) return {};
    if (handling.get() == Py_False &&
        PyDict_SetItem(changes.get(), interned(Name::handle_parsing_errors), Py_True) < 0)
        return {};
    OwnedRef tools;
    int found = optional_attribute(agent, interned(Name::tools), &tools);
    if (found < 0) return {};
    if (found && PyList_Check(tools.get())) {
        OwnedRef copied = tools_for_question(tools.get());
        if (!copied || PyDict_SetItem(changes.get(), interned(Name::tools), copied.get()) < 0)
            return {};
    }
    if (steps) {
        OwnedRef value = OwnedRef::steal(PyLong_FromLongLong(steps));
        if (!value ||
            PyDict_SetItem(changes.get(), interned(Name::max_iterations), value.get()) < 0)
            return {};
    }
    if (seconds > 0) {
        OwnedRef value = OwnedRef::steal(PyFloat_FromDouble(seconds));
        if (!value ||
            PyDict_SetItem(changes.get(), interned(Name::max_execution_time), value.get()) < 0)
            return {};
    }
    return changes;
}

// A shallow copy of the agent with `changes`: the agent itself, which run() and other threads
// use, stays as it is.
static OwnedRef agent_for_question(PyObject* agent, PyObject* changes) noexcept {
    OwnedRef copy = get_attribute(agent, Name::model_copy);
    if (!copy) return {};
    OwnedRef keywords = OwnedRef::steal(PyDict_New());
    if (!keywords || PyDict_SetItem(keywords.get(), interned(Name::update), changes) < 0) return {};
    return call_with_tuple(copy.get(), module_globals().empty_tuple.get(), keywords.get());
}

// agent.<method>(question, {"callbacks": [handler]}), the handler reporting into `record`.
static OwnedRef call_recorded(PyObject* agent, Name method, PyObject* question,
                              PyObject* record) noexcept {
    OwnedRef handler = record_handler(record);
    if (!handler) return {};
    OwnedRef handlers = OwnedRef::steal(PyList_New(1));
    if (!handlers) return {};
    PyList_SET_ITEM(handlers.get(), 0, handler.release());
    OwnedRef config = OwnedRef::steal(PyDict_New());
    if (!config || PyDict_SetItem(config.get(), interned(Name::callbacks), handlers.get()) < 0)
        return {};
    OwnedRef call = get_attribute(agent, method);
    if (!call) return {};
    return call_with_arguments(call.get(), question, config.get());
}

// Why the agent ended: its own final answer, else the stop the executor made at a limit; a
// stop right after a malformed reply is the model's failure to reply in form.
static Name why_stopped(QuestionRecord* record, PyObject* agent, Clock::duration took) noexcept {
    if (record->answered) return Name::text_final_answer;
    PyObject* steps = record->fields[kStepsTaken];
    Py_ssize_t count = PyList_GET_SIZE(steps);
    if (count > 0) {
        PyObject* last = PyList_GET_ITEM(steps, count - 1);
        if (text_is(as_value(last)->fields[kStatus], Name::text_parse_error))
            return Name::text_parse_error;
    }
    // The executor stops at its time limit only once that much time has passed.
    OwnedRef limit = get_attribute(agent, Name::max_execution_time);
    double seconds = limit && limit.get() != Py_None ? PyFloat_AsDouble(limit.get()) : -1.0;
    if (PyErr_Occurred()) PyErr_Clear();
    if (seconds >= 0 && std::chrono::duration<double>(took).count() >= seconds)
        return Name::text_time_limit;
    return Name::text_step_limit;
}

OwnedRef begin_answer(PyObject* held, Name method, PyObject* agent, PyObject* question,
                      PyObject* max_steps, PyObject* time_limit) noexcept {
    OwnedRef changes = copy_changes(agent, max_steps, time_limit);
    if (!changes) return {};
    OwnedRef asked = agent_for_question(agent, changes.get());
    if (!asked) return {};
    QuestionRecord* record = as_record(held);
    set_field(record, kAskedAgent, asked.get());
    record->asked_at = Clock::now();
    return call_recorded(asked.get(), method, question, held);
}

OwnedRef finish_answer(PyObject* held, PyObject* result) noexcept {
    Clock::duration took = Clock::now() - as_record(held)->asked_at;
    QuestionRecord* record = as_record(held);
    OwnedRef text = record->answered
                        ? OwnedRef::steal(PyObject_GetItem(result, interned(Name::output)))
                        : new_ref(Py_None);
    if (!text) return {};
    OwnedRef steps = OwnedRef::steal(PyList_AsTuple(record->fields[kStepsTaken]));
    if (!steps) return {};
    PyObject* values[kAnswerFields] = {
        text.get(),
        field_or_none(record, kAnswerSql),
        field_or_none(record, kAnswerColumns),
        field_or_none(record, kAnswerRows),
        record->answer_truncated ? Py_True : Py_False,
        steps.get(),
        interned(why_stopped(record, record->fields[kAskedAgent], took)),
    };
    return make_value(&answer_type, values, kAnswerFields);
}

OwnedRef answer_question(PyObject* agent, PyObject* question, PyObject* max_steps,
                         PyObject* time_limit) noexcept {
    OwnedRef record = new_question_record();
    if (!record) return {};
    PyObject* variable = question_variable();
    if (!variable) return {};
    OwnedRef token = OwnedRef::steal(PyContextVar_Set(variable, record.get()));
    if (!token) return {};
    OwnedRef result =
        begin_answer(record.get(), Name::invoke, agent, question, max_steps, time_limit);
    ParkedError pending;
    if (PyContextVar_Reset(variable, token.get()) < 0) return {};
    pending.restore();
    if (!result) return {};
    return finish_answer(record.get(), result.get());
}
