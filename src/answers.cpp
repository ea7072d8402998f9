// The Answer and Step types and the record of one question: LangChain's callbacks report each
// tool call into it, the statement listeners each result, and the Answer is read out of it once
// the agent is done. Nothing here runs a statement; asking the agent is the runner's concern.
#include "answers.hpp"

#include <structmember.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <utility>

#include "option_checks.hpp"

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
bool ready_type(PyTypeObject& t, const char* name, const char* doc) noexcept {
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.ob_base.ob_base.ob_refcnt = 1;
    t.ob_base.ob_base.ob_type = &PyType_Type;
    t.tp_name = name;
    t.tp_doc = doc;
    t.tp_basicsize = Py_ssize_t(sizeof(Object));
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = fields_traverse<Object>;
    t.tp_clear = fields_clear<Object>;
    t.tp_dealloc = fields_dealloc<Object>;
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
    kRecordFields
};

using Clock = std::chrono::steady_clock;

// Made for one question and dropped with it; only the context that asks it sees it.
struct QuestionRecord {
    PyObject_HEAD
    PyObject* fields[kRecordFields];
    Clock::time_point step_started;
    bool awaiting_tool;   // an action was chosen and its tool has not started
    bool model_spoke;     // the model answered since the last tool run ended
    bool answered;        // the agent finished on the model's own final answer
    bool step_truncated;  // within the tool run under way
    bool step_refused;
    bool step_failed;
    bool answer_truncated;
};

}  // namespace

static QuestionRecord* as_record(PyObject* self) noexcept {
    return reinterpret_cast<QuestionRecord*>(self);
}

// field = value (null: unset); the new value goes in first, the old one is released last.
static void set_field(QuestionRecord* record, RecordField field, PyObject* value) noexcept {
    Py_XSETREF(record->fields[field], Py_XNewRef(value));
}

static PyObject* field_or_none(QuestionRecord* record, RecordField field) noexcept {
    PyObject* value = record->fields[field];
    return value ? value : Py_None;
}

static OwnedRef new_record() noexcept {
    if (!ready_type<QuestionRecord>(question_record_type, "quorvalentiscade.QuestionRecord",
                                    nullptr))
        return {};
    OwnedRef made = OwnedRef::steal(question_record_type.tp_alloc(&question_record_type, 0));
    if (!made) return {};
    QuestionRecord* record = as_record(made.get());
    OwnedRef steps = OwnedRef::steal(PyList_New(0));
    if (!steps) return {};
    set_field(record, kStepsTaken, steps.get());
    return made;
}

// The context variable that holds the question being asked in this context.
static PyObject* question_variable() noexcept {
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
    if (text_is(field_or_none(record, kActionTool), Name::text_exception_tool))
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

// on_llm_end(response, ...): the model answered.
static PyObject* record_model_reply(PyObject* self, PyObject* const*, Py_ssize_t,
                                    PyObject*) noexcept {
    as_record(self)->model_spoke = true;
    return none_result();
}

// on_agent_finish(finish, ...): the agent ends. It answered if the model spoke since the last
// tool run; the executor's own stop at a limit asks the model nothing.
static PyObject* record_finish(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    QuestionRecord* record = as_record(self);
    record->answered = record->model_spoke;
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
    if (!handler || !set_attribute(handler.get(), Name::raise_error, Py_True)) return {};
    for (PyMethodDef& def : record_callbacks) {
        OwnedRef callback =
            OwnedRef::steal(PyCFunction_NewEx(&def, record, interned(Name::module_name)));
        if (!callback || PyObject_SetAttrString(handler.get(), def.ml_name, callback.get()) < 0)
            return {};
    }
    return handler;
}

// ---- asking ----------------------------------------------------------------------------------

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

// agent.invoke(question, {"callbacks": [handler]}) with `record` as this context's question,
// and the context as it was afterwards, however the call ends.
static OwnedRef invoke_recorded(PyObject* agent, PyObject* question, PyObject* record) noexcept {
    OwnedRef handler = record_handler(record);
    if (!handler) return {};
    OwnedRef handlers = OwnedRef::steal(PyList_New(1));
    if (!handlers) return {};
    PyList_SET_ITEM(handlers.get(), 0, handler.release());
    OwnedRef config = OwnedRef::steal(PyDict_New());
    if (!config || PyDict_SetItem(config.get(), interned(Name::callbacks), handlers.get()) < 0)
        return {};
    OwnedRef invoke = get_attribute(agent, Name::invoke);
    if (!invoke) return {};
    PyObject* variable = question_variable();
    if (!variable) return {};
    OwnedRef token = OwnedRef::steal(PyContextVar_Set(variable, record));
    if (!token) return {};
    OwnedRef result = call_with_arguments(invoke.get(), question, config.get());
    ParkedError pending;
    if (PyContextVar_Reset(variable, token.get()) < 0) return {};
    pending.restore();
    return result;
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

OwnedRef answer_question(PyObject* agent, PyObject* question, PyObject* max_steps,
                         PyObject* time_limit) noexcept {
    OwnedRef changes = copy_changes(agent, max_steps, time_limit);
    if (!changes) return {};
    OwnedRef asked = agent_for_question(agent, changes.get());
    if (!asked) return {};
    OwnedRef held = new_record();
    if (!held) return {};
    Clock::time_point started = Clock::now();
    OwnedRef result = invoke_recorded(asked.get(), question, held.get());
    if (!result) return {};
    Clock::duration took = Clock::now() - started;
    QuestionRecord* record = as_record(held.get());
    OwnedRef text = record->answered
                        ? OwnedRef::steal(PyObject_GetItem(result.get(), interned(Name::output)))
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
        interned(why_stopped(record, asked.get(), took)),
    };
    return make_value(&answer_type, values, kAnswerFields);
}
