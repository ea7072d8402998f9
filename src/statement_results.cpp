// The statement listeners of a handle the connector opened, and its row limit. The listeners
// sit on the engine's cursor events: before_cursor_execute sees each statement start, on which
// session, after_cursor_execute each result before anyone has fetched from it, handle_error each
// failure; all three report to the question being asked in the context they run in. PyMySQL's
// buffered cursor holds the whole result in `_rows` once the statement ran, so the rows are read
// from there and never fetched again.
#include "statement_results.hpp"

#include "answers.hpp"
#include "connection_guard.hpp"
#include "option_checks.hpp"

bool read_row_limit(PyObject* max_rows, RowLimit* limit) noexcept {
    limit->rows = 0;
    return max_rows == Py_None || read_count(max_rows, message::max_rows_not_int,
                                             message::max_rows_too_small, &limit->rows);
}

// ---- the cut ---------------------------------------------------------------------------------

// The context variable that holds, while a limited handle's run() runs, the one-item list that
// says whether a statement of it was cut.
static PyObject* cut_variable() noexcept {
    return context_variable(module_globals().row_cut_variable, "quorvalentiscade.row_cut");
}

// The cut asked for in this context: the list run() watches, or null (error set on failure).
static OwnedRef cut_asked() noexcept {
    PyObject* variable = cut_variable();
    return variable ? context_value(variable) : OwnedRef();
}

// The column names of `description` (a DBAPI cursor's), or () for a statement with no result.
static OwnedRef column_names(PyObject* description) noexcept {
    if (description == Py_None) return OwnedRef::from_borrowed(module_globals().empty_tuple.get());
    OwnedRef described = OwnedRef::steal(PySequence_Tuple(description));
    if (!described) return {};
    Py_ssize_t count = PyTuple_GET_SIZE(described.get());
    OwnedRef names = OwnedRef::steal(PyTuple_New(count));
    if (!names) return {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PySequence_GetItem(PyTuple_GET_ITEM(described.get(), i), 0);
        if (!name) return {};
        PyTuple_SET_ITEM(names.get(), i, name);
    }
    return names;
}

// before_cursor_execute(conn, cursor, statement, parameters, context, executemany): the
// statement runs for the question being asked until it ends; a stopped question runs no more.
static PyObject* statement_starts(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 2) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    if (!record_statement_start(args[1])) return nullptr;
    return none_result();
}

// after_cursor_execute(conn, cursor, statement, parameters, context, executemany); `limit` is
// the handle's max_rows or None. Inside a limited run() the buffered rows past the limit are
// dropped before anything fetches them; the question being asked gets what is left.
static PyObject* statement_ran(PyObject* limit, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 2) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    OwnedRef cut = limit != Py_None ? cut_asked() : OwnedRef();
    if (!cut && PyErr_Occurred()) return nullptr;
    int recording = question_being_recorded();
    if (recording < 0) return nullptr;
    if (!cut && !recording) return none_result();
    PyObject* cursor = args[1];
    if (recording && !record_statement_end(cursor)) return nullptr;
    OwnedRef rows = get_attribute(cursor, Name::cursor_rows);
    if (!rows) {
        if (!exception_matches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();  // not a buffered cursor: its rows are not read here
        rows = new_ref(Py_None);
    }
    bool truncated = false;
    if (cut && rows.get() != Py_None) {
        long long most = PyLong_AsLongLong(limit);
        Py_ssize_t count = PySequence_Size(rows.get());
        if (count < 0) return nullptr;
        if (count > most) {
            OwnedRef kept = OwnedRef::steal(PySequence_GetSlice(rows.get(), 0, Py_ssize_t(most)));
            if (!kept || !set_attribute(cursor, Name::cursor_rows, kept.get()) ||
                PyList_SetItem(cut.get(), 0, new_ref(Py_True).release()) < 0)
                return nullptr;
            rows = std::move(kept);
            truncated = true;
        }
    }
    if (!recording) return none_result();
    OwnedRef description = get_attribute(cursor, Name::description);
    if (!description) return nullptr;
    OwnedRef columns = column_names(description.get());
    if (!columns) return nullptr;
    OwnedRef captured = rows.get() == Py_None ? new_ref(Py_None)
                        : description.get() == Py_None
                            ? OwnedRef::from_borrowed(module_globals().empty_tuple.get())
                            : OwnedRef::steal(PySequence_Tuple(rows.get()));
    if (!captured || !record_statement_result(columns.get(), captured.get(), truncated))
        return nullptr;
    return none_result();
}

// handle_error(exception_context): a statement failed, refused by the read-only guard before it
// was sent (the guard's own error text) or in the server.
static PyObject* statement_failed(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    int recording = question_being_recorded();
    if (recording <= 0) return recording < 0 ? nullptr : none_result();
    // The cursor is the execution context's, when the error came late enough for there to be one.
    OwnedRef execution = get_attribute(args[0], Name::execution_context);
    if (!execution) return nullptr;
    OwnedRef cursor;
    int found = execution.get() == Py_None
                    ? 0
                    : optional_attribute(execution.get(), interned(Name::cursor), &cursor);
    if (found < 0 || (found && !record_statement_end(cursor.get()))) return nullptr;
    OwnedRef original = get_attribute(args[0], Name::original_exception);
    if (!original) return nullptr;
    OwnedRef text = OwnedRef::steal(PyObject_Str(original.get()));
    if (!text) return nullptr;
    Py_ssize_t refused =
        PyUnicode_Tailmatch(text.get(), interned(Name::text_guard_refusal), 0, PY_SSIZE_T_MAX, -1);
    if (refused < 0 || !record_statement_failure(refused == 1)) return nullptr;
    return none_result();
}

// connect(dbapi_connection, connection_record); `statement` sets the session's select limit.
// It goes to the connection class's own query method, past any check put on the connection.
static PyObject* limit_new_connection(PyObject* statement, PyObject* const* args,
                                      Py_ssize_t nargs) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    OwnedRef query = get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), Name::query);
    if (!query || !call_with_arguments(query.get(), args[0], statement)) return nullptr;
    return none_result();
}

// clang-format off
static PyMethodDef statement_starts_def = {"statement_starts",     reinterpret_cast<PyCFunction>(slot_fn(statement_starts)),     METH_FASTCALL, nullptr};
static PyMethodDef statement_ran_def    = {"statement_ran",        reinterpret_cast<PyCFunction>(slot_fn(statement_ran)),        METH_FASTCALL, nullptr};
static PyMethodDef statement_failed_def = {"statement_failed",     reinterpret_cast<PyCFunction>(slot_fn(statement_failed)),     METH_FASTCALL, nullptr};
static PyMethodDef limit_connection_def = {"limit_new_connection", reinterpret_cast<PyCFunction>(slot_fn(limit_new_connection)), METH_FASTCALL, nullptr};
// clang-format on

bool attach_statement_results(PyObject* engine, const RowLimit& limit) noexcept {
    OwnedRef listen_fn = event_listen();
    if (!listen_fn) return false;
    OwnedRef most =
        limit.rows ? OwnedRef::steal(PyLong_FromLongLong(limit.rows)) : new_ref(Py_None);
    if (!most ||
        !listen(listen_fn.get(), engine, Name::before_cursor_execute, &statement_starts_def,
                Py_None, false) ||
        !listen(listen_fn.get(), engine, Name::after_cursor_execute, &statement_ran_def, most.get(),
                false) ||
        !listen(listen_fn.get(), engine, Name::handle_error, &statement_failed_def, Py_None, false))
        return false;
    if (!limit.rows) return true;
    // One row more than the limit, so that a cut can be seen.
    OwnedRef statement =
        OwnedRef::steal(PyUnicode_FromFormat(message::session_select_limit, limit.rows + 1));
    return statement && listen(listen_fn.get(), engine, Name::connect, &limit_connection_def,
                               statement.get(), false);
}

bool watch_handle_statements(PyObject* db) noexcept {
    OwnedRef engine;
    int found = optional_attribute(db, interned(Name::engine_attribute), &engine);
    if (found <= 0) return found == 0;  // without an engine there is nothing to listen on
    return attach_statement_results(engine.get(), RowLimit{});
}

// ---- the limited run() -------------------------------------------------------------------------

// db.run(...) bound to the handle; `limit` is max_rows. The class's run answers, with the cut
// watched; a text it answers after a cut ends with the note.
static PyObject* run_within_limit(PyObject* limit, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    OwnedRef run = get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), Name::run);
    if (!run) return nullptr;
    OwnedRef watched = OwnedRef::steal(PyList_New(1));
    if (!watched) return nullptr;
    PyList_SET_ITEM(watched.get(), 0, new_ref(Py_False).release());
    PyObject* variable = cut_variable();
    if (!variable) return nullptr;
    OwnedRef token = OwnedRef::steal(PyContextVar_Set(variable, watched.get()));
    if (!token) return nullptr;
    OwnedRef answer = OwnedRef::steal(PyObject_Vectorcall(run.get(), args, size_t(nargs), kwnames));
    ParkedError pending;
    if (PyContextVar_Reset(variable, token.get()) < 0) return nullptr;
    pending.restore();
    if (!answer) return nullptr;
    if (PyList_GET_ITEM(watched.get(), 0) != Py_True || !PyUnicode_Check(answer.get()))
        return answer.release();
    long long most = PyLong_AsLongLong(limit);
    return PyUnicode_FromFormat(message::rows_cut_note, answer.get(), most, most == 1 ? "" : "s");
}

static PyMethodDef run_within_limit_def = {"run",
                                           reinterpret_cast<PyCFunction>(slot_fn(run_within_limit)),
                                           METH_FASTCALL | METH_KEYWORDS, nullptr};

bool limit_handle_rows(PyObject* db, const RowLimit& limit) noexcept {
    if (!limit.rows) return true;
    OwnedRef most = OwnedRef::steal(PyLong_FromLongLong(limit.rows));
    if (!most) return false;
    OwnedRef function = OwnedRef::steal(
        PyCFunction_NewEx(&run_within_limit_def, most.get(), interned(Name::module_name)));
    if (!function) return false;
    OwnedRef bound = OwnedRef::steal(PyMethod_New(function.get(), db));
    return bound && set_attribute(db, Name::run, bound.get());
}
