// The connection guard: a read-only session, a check of every statement before it is sent,
// and the server's own time limit, attached to an SQLAlchemy engine through its pool events.
//
// The check sits on each DBAPI connection, not on the engine's execute events: SQLAlchemy runs
// the dialect's first-connect queries with the engine's events off, and a raw cursor or a
// server-side one never meets them. Every text a PyMySQL cursor sends (execute, executemany,
// callproc, buffered or not) goes through the connection's query method; the guard puts its own
// in front of it on the connection itself as the pool makes it, before anything else runs there.
// The guard's own session statements go to the class's method, past the check.
#include "connection_guard.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "option_checks.hpp"
#include "statement_check.hpp"
#include "statement_stop.hpp"

// ---- the options ---------------------------------------------------------------------------

bool read_guard_options(PyObject* read_only, PyObject* statement_timeout,
                        GuardOptions* options) noexcept {
    if (read_only != Py_True && read_only != Py_False) {
        PyErr_Format(PyExc_TypeError, message::read_only_not_bool, Py_TYPE(read_only)->tp_name);
        return false;
    }
    options->read_only = read_only == Py_True;
    options->timeout = 0;
    if (statement_timeout == Py_None) return true;
    return read_seconds(statement_timeout, message::timeout_not_number,
                        message::timeout_not_positive, &options->timeout);
}

// ---- the statement check -------------------------------------------------------------------

// The connection's own query method, from its class: what the guard's check hands an allowed
// statement to, and what sends the guard's own statements.
static OwnedRef class_query(PyObject* connection) noexcept {
    return get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(connection)), Name::query);
}

// The statement as the connection sends it: a str encoded as PyMySQL encodes it (the
// connection's encoding, surrogates escaped), bytes as they are; null with the error set.
static OwnedRef sent_bytes(PyObject* connection, PyObject* sql) noexcept {
    if (PyBytes_Check(sql)) return OwnedRef::from_borrowed(sql);
    OwnedRef encoding = get_attribute(connection, Name::encoding);
    if (!encoding) return {};
    const char* codec =
        PyUnicode_Check(encoding.get()) ? PyUnicode_AsUTF8(encoding.get()) : nullptr;
    if (!codec) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, message::encoding_not_text);
        return {};
    }
    return OwnedRef::steal(PyUnicode_AsEncodedString(
        sql, codec, PyUnicode_AsUTF8(interned(Name::text_surrogateescape))));
}

// What the check's state list holds: the dialect is dialect_code's number for the session.
enum CheckState : Py_ssize_t { kConnection, kRefusal, kSetUpStatement, kDialect, kCheckStateSize };

// What decides how this session's server reads a statement, as dialect_code's number: its
// sql_mode and what the server is, asked of the session itself through a cursor of the
// connection (before the check is in front of its query method, or through the check, which
// passes this read under every dialect). Null with the error set.
//
// Read once per DBAPI connection: a guarded session cannot change its sql_mode afterwards. The
// check refuses SET, the optimizer hints whose SET_VAR would change it for a statement, and
// every call of a stored function (which could run a SET); nothing else a read may hold
// assigns a system variable. A new session (a reconnect) must be read again.
static OwnedRef read_session_dialect(PyObject* connection) noexcept {
    OwnedRef cursor = call_method(connection, Name::cursor);
    if (!cursor) return {};
    OwnedRef row;
    if (call_method(cursor.get(), Name::execute, interned(Name::text_session_dialect)))
        row = call_method(cursor.get(), Name::fetchone);
    if (!row) {
        ParkedError failure;  // the first error is the one that tells
        OwnedRef closed = call_method(cursor.get(), Name::close);
        failure.restore();
        return {};
    }
    if (!call_method(cursor.get(), Name::close)) return {};
    PyObject* mode = PyTuple_Check(row.get()) && PyTuple_GET_SIZE(row.get()) == 2
                         ? PyTuple_GET_ITEM(row.get(), 0)
                         : nullptr;
    PyObject* version = mode ? PyTuple_GET_ITEM(row.get(), 1) : nullptr;
    if (!mode || !PyUnicode_Check(mode) || !PyUnicode_Check(version)) {
        PyErr_SetString(PyExc_TypeError, message::dialect_not_text);
        return {};
    }
    Py_ssize_t mode_length, version_length;
    const char* mode_text = PyUnicode_AsUTF8AndSize(mode, &mode_length);
    if (!mode_text) return {};
    const char* version_text = PyUnicode_AsUTF8AndSize(version, &version_length);
    if (!version_text) return {};
    SessionDialect dialect =
        read_dialect(mode_text, size_t(mode_length), version_text, size_t(version_length));
    return OwnedRef::steal(PyLong_FromUnsignedLong(dialect_code(dialect)));
}

// Raises the refusal of a statement the check did not pass, its kind naming the reason (or the
// function called, as written).
static void refuse_statement(PyObject* refusal, const StatementVerdict& verdict) noexcept {
    if (!verdict.function) {
        PyErr_Format(refusal, message::statement_refused, verdict.kind);
        return;
    }
    constexpr size_t kShown = 120;  // of the name's bytes; a name is at most 64 characters
    char kind[kShown + 8];
    std::snprintf(kind, sizeof kind, message::refused_call,
                  int(verdict.function_length < kShown ? verdict.function_length : kShown),
                  verdict.function);
    PyErr_Format(refusal, message::statement_refused, kind);
}

// Whether `sent` is the one statement SQLAlchemy's MySQL dialect sends on each new connection
// before the pool hands it out, SET NAMES with the connection's own character set (what the
// handshake already chose). It is the guard's to send, once, as its own session statements are:
// the check would refuse it as the SET it is, and the model's SQL only ever runs later, on a
// checked-out connection. Any statement ends the allowance, that one included.
static int is_set_up_statement(PyObject* state, PyObject* sent) noexcept {
    PyObject* expected = PyList_GET_ITEM(state, kSetUpStatement);
    if (expected == Py_None) return 0;
    int same = PyBytes_GET_SIZE(expected) == PyBytes_GET_SIZE(sent) &&
               std::memcmp(PyBytes_AS_STRING(expected), PyBytes_AS_STRING(sent),
                           size_t(PyBytes_GET_SIZE(sent))) == 0;
    if (PyList_SetItem(state, kSetUpStatement, new_ref(Py_None).release()) < 0) return -1;
    return same;
}

// connection.query(sql, ...) behind the check; `state` is the list (connection, the DBAPI's
// ProgrammingError, the set-up statement or None, the session's dialect). A refused statement
// raises that error, which SQLAlchemy wraps in its own.
static PyObject* checked_query(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    PyObject* connection = PyList_GET_ITEM(state, kConnection);
    PyObject* refusal = PyList_GET_ITEM(state, kRefusal);
    OwnedRef query = class_query(connection);
    if (!query) return nullptr;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    constexpr Py_ssize_t kMaxArguments = 8;
    if (nargs < 1 || nargs + keywords >= kMaxArguments) {  // no call PyMySQL makes
        PyErr_Format(PyExc_TypeError, message::query_arguments, nargs, keywords);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0]) && !PyBytes_Check(args[0])) {
        PyErr_Format(refusal, message::statement_refused, message::kind_not_text);
        return nullptr;
    }
    OwnedRef sent = sent_bytes(connection, args[0]);
    if (!sent) return nullptr;
    int set_up = is_set_up_statement(state, sent.get());
    if (set_up < 0) return nullptr;
    SessionDialect dialect =
        dialect_of_code(unsigned(PyLong_AsUnsignedLong(PyList_GET_ITEM(state, kDialect))));
    StatementVerdict verdict = set_up
                                   ? StatementVerdict{true, nullptr}
                                   : check_statement(PyBytes_AS_STRING(sent.get()),
                                                     size_t(PyBytes_GET_SIZE(sent.get())), dialect);
    if (!verdict.allowed) {
        refuse_statement(refusal, verdict);
        return nullptr;
    }
    PyObject* forwarded[kMaxArguments + 1];
    forwarded[0] = connection;
    forwarded[1] = sent.get();
    for (Py_ssize_t i = 1; i < nargs + keywords; ++i) forwarded[i + 1] = args[i];
    return PyObject_Vectorcall(query.get(), forwarded, size_t(nargs) + 1, kwnames);
}

// ---- the pool events -----------------------------------------------------------------------

// The checked query's method row, at file scope for the same reason as the listeners' below.
static PyMethodDef checked_query_def = {"query",
                                        reinterpret_cast<PyCFunction>(slot_fn(checked_query)),
                                        METH_FASTCALL | METH_KEYWORDS, nullptr};

// connect(dbapi_connection, connection_record), listened to in front of the dialect's own
// listeners; `refusal` is the DBAPI's ProgrammingError. Reads the session's dialect, then puts
// the check on the new connection.
static PyObject* guard_new_connection(PyObject* refusal, PyObject* const* args,
                                      Py_ssize_t nargs) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    PyObject* connection = args[0];
    if (!class_query(connection)) return nullptr;  // nothing to put the check in front of
    OwnedRef charset = call_method(connection, Name::character_set_name);
    if (!charset) return nullptr;
    OwnedRef set_up = PyUnicode_Check(charset.get())
                          ? OwnedRef::steal(PyBytes_FromFormat(message::set_up_statement,
                                                               PyUnicode_AsUTF8(charset.get())))
                          : new_ref(Py_None);
    if (!set_up) return nullptr;
    OwnedRef dialect = read_session_dialect(connection);
    if (!dialect) return nullptr;
    OwnedRef state = OwnedRef::steal(PyList_New(kCheckStateSize));
    if (!state) return nullptr;
    PyList_SET_ITEM(state.get(), kConnection, OwnedRef::from_borrowed(connection).release());
    PyList_SET_ITEM(state.get(), kRefusal, OwnedRef::from_borrowed(refusal).release());
    PyList_SET_ITEM(state.get(), kSetUpStatement, set_up.release());
    PyList_SET_ITEM(state.get(), kDialect, dialect.release());
    OwnedRef check = OwnedRef::steal(
        PyCFunction_NewEx(&checked_query_def, state.get(), interned(Name::module_name)));
    if (!check || !set_attribute(connection, Name::query, check.get())) return nullptr;
    return none_result();
}

// ---- the session settings ------------------------------------------------------------------

// What the pool listeners and the per-connection functions share, one tuple per engine.
enum GuardState : Py_ssize_t {
    kReadOnly,     // True or False
    kTimeLimit,    // the time limit in seconds (a float), or None
    kReadTimeout,  // the connection's read timeout in seconds (a float)
    kLost,         // the DBAPI's OperationalError
    kGuardStateSize
};

// The one statement that sets the session as the guard wants it: the read-only flag and the
// server's time limit, MariaDB's max_statement_time (seconds, every statement, to the
// microsecond) or MySQL's max_execution_time (milliseconds, SELECT only). The limit is rounded
// up, so that it never becomes 0, which would mean none, and held to each server's largest
// value. One SET of session variables rather than SET SESSION TRANSACTION, which takes no
// other assignment: setting the session costs one round trip. It is made at connect, on each
// return to the pool and after a reconnect inside the driver (the three callers below).
static OwnedRef session_statement(PyObject* connection, PyObject* guard) noexcept {
    OwnedRef info = call_method(connection, Name::get_server_info);
    if (!info) return {};
    int mariadb = 0;
    if (PyUnicode_Check(info.get())) {
        Py_ssize_t at = PyUnicode_Find(info.get(), interned(Name::text_mariadb), 0,
                                       PyUnicode_GET_LENGTH(info.get()), 1);
        if (at == -2) return {};
        mariadb = at >= 0;
    }
    const char* read_only = nullptr;
    if (PyTuple_GET_ITEM(guard, kReadOnly) == Py_True)
        read_only = mariadb ? message::session_read_only_mariadb : message::session_read_only_mysql;
    char limit[96] = "";
    PyObject* timeout = PyTuple_GET_ITEM(guard, kTimeLimit);
    if (timeout != Py_None) {
        double seconds = PyFloat_AS_DOUBLE(timeout);
        if (mariadb) {
            constexpr double kLargest = 31536000;  // a year, MariaDB's largest
            long long micro = (long long)std::ceil(std::fmin(seconds, kLargest) * 1e6);
            std::snprintf(limit, sizeof limit, message::session_statement_time, micro / 1000000,
                          micro % 1000000);
        } else {
            constexpr double kLargest = 4294967295;  // MySQL's largest, in milliseconds
            long long milli = (long long)std::fmin(std::ceil(seconds * 1e3), kLargest);
            std::snprintf(limit, sizeof limit, message::session_execution_time, milli);
        }
    }
    if (read_only && *limit)
        return OwnedRef::steal(
            PyUnicode_FromFormat(message::session_settings_two, read_only, limit));
    return OwnedRef::steal(
        PyUnicode_FromFormat(message::session_settings_one, read_only ? read_only : limit));
}

// Sets the session through the connection's class method, past the check.
static bool set_guarded_session(PyObject* connection, PyObject* guard) noexcept {
    OwnedRef query = class_query(connection);
    if (!query) return false;
    OwnedRef statement = session_statement(connection, guard);
    return statement && call_with_arguments(query.get(), connection, statement.get());
}

// ---- each connection's own functions -------------------------------------------------------

// What the connection's timed query and its reconnect hold, one list per connection.
enum ConnectionState : Py_ssize_t {
    kOwnConnection,
    kOwnGuard,        // the engine's GuardState tuple
    kOwnInner,        // the query the timed one calls: the check, or the connection's own method
    kOwnTransaction,  // True once a statement went out since the last commit or rollback
    kConnectionStateSize
};

static bool note_transaction(PyObject* state, PyObject* open) noexcept {
    return PyList_SetItem(state, kOwnTransaction, new_ref(open).release()) == 0;
}

static double monotonic_seconds() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The error in flight, taken out of the indicator as one exception instance (null if none).
static OwnedRef take_exception() noexcept {
    ParkedError taken;
    taken.normalize();
    if (taken.value && taken.traceback)
        PyException_SetTraceback(taken.value.get(), taken.traceback.get());
    return std::move(taken.value);
}

// Puts an exception that take_exception took back in flight, with its traceback.
static void raise_again(OwnedRef exception) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
    OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exception.get()));
    PyErr_Restore(OwnedRef::from_borrowed(type).release(), exception.release(),
                  traceback.release());
}

// Whether `exception` is PyMySQL's lost connection (2013), which a read that timed out raises
// after closing the socket. -1 with the error set.
static int is_lost_connection(PyObject* exception, PyObject* lost) noexcept {
    int matches = PyObject_IsInstance(exception, lost);
    if (matches <= 0) return matches;
    OwnedRef args = get_attribute(exception, Name::args);
    if (!args) return -1;
    constexpr long kServerLost = 2013;
    return PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0 &&
           PyLong_Check(PyTuple_GET_ITEM(args.get(), 0)) &&
           PyLong_AsLong(PyTuple_GET_ITEM(args.get(), 0)) == kServerLost;
}

// The read timed out: the client has given the statement up and PyMySQL has closed the
// socket, but the server would go on running it (MySQL's limit covers SELECT only, and a
// hint can lift it). The guard ends the connection in the server, and raises a lost
// connection (2013, so that SQLAlchemy discards the connection) that says what happened.
static PyObject* stop_in_server(PyObject* connection, PyObject* guard,
                                OwnedRef timed_out) noexcept {
    OwnedRef thread_id = call_method(connection, Name::thread_id);
    // The side connection waits as long as the guarded one did: a server that does not answer
    // that one within its read timeout is not waited for longer.
    bool killed =
        thread_id && stop_statement(connection, thread_id.get(), StopScope::session,
                                    PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(guard, kReadTimeout)));
    OwnedRef why;
    if (!killed) {
        OwnedRef failure = take_exception();
        why = OwnedRef::steal(PyObject_Str(failure ? failure.get() : Py_None));
        if (!why) return nullptr;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g",
                  PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(guard, kReadTimeout)));
    OwnedRef text = OwnedRef::steal(
        killed ? PyUnicode_FromFormat(message::statement_stopped, seconds)
               : PyUnicode_FromFormat(message::statement_not_stopped, seconds, why.get()));
    if (!text) return nullptr;
    constexpr int kServerLost = 2013;
    OwnedRef error = OwnedRef::steal(
        PyObject_CallFunction(PyTuple_GET_ITEM(guard, kLost), "iO", kServerLost, text.get()));
    if (!error) return nullptr;
    PyException_SetContext(error.get(), timed_out.release());
    raise_again(std::move(error));
    return nullptr;
}

// connection.query(sql, ...) with the read timeout seen to: a statement whose answer does not
// come within it is stopped in the server. Every statement a cursor sends comes here first.
static PyObject* timed_query(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    PyObject* guard = PyList_GET_ITEM(state, kOwnGuard);
    if (!note_transaction(state, Py_True)) return nullptr;
    double started = monotonic_seconds();
    OwnedRef result = OwnedRef::steal(
        PyObject_Vectorcall(PyList_GET_ITEM(state, kOwnInner), args, size_t(nargs), kwnames));
    if (result) return result.release();
    if (monotonic_seconds() - started < PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(guard, kReadTimeout)))
        return nullptr;
    OwnedRef error = take_exception();
    if (!error) return nullptr;
    int lost = is_lost_connection(error.get(), PyTuple_GET_ITEM(guard, kLost));
    if (lost < 0) return nullptr;
    if (!lost) {
        raise_again(std::move(error));
        return nullptr;
    }
    return stop_in_server(PyList_GET_ITEM(state, kOwnConnection), guard, std::move(error));
}

// After a reconnect the session is a new one, whose sql_mode the check reads again when
// `inner`, the query the timed one calls, is the check. The read goes out through the timed
// query, which notes it as a statement of the transaction.
static bool read_dialect_again(PyObject* inner) noexcept {
    if (!PyCFunction_Check(inner) ||
        PyCFunction_GET_FUNCTION(inner) != reinterpret_cast<PyCFunction>(slot_fn(checked_query)))
        return true;
    PyObject* check_state = PyCFunction_GET_SELF(inner);
    OwnedRef dialect = read_session_dialect(PyList_GET_ITEM(check_state, kConnection));
    return dialect && PyList_SetItem(check_state, kDialect, dialect.release()) == 0;
}

// connection.connect(...) as PyMySQL's ping(reconnect=True) calls it on the same object,
// without pool events: the new session gets the guard's settings before anything else runs
// on it, or the connection is closed again and the reconnect fails with the error.
static PyObject* reconnect_with_session(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    PyObject* connection = PyList_GET_ITEM(state, kOwnConnection);
    OwnedRef connect =
        get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(connection)), Name::connect);
    if (!connect) return nullptr;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    constexpr Py_ssize_t kMaxArguments = 1;  // PyMySQL's connect takes one optional socket
    if (nargs + keywords > kMaxArguments)
        return PyErr_Format(PyExc_TypeError, message::connect_arguments, nargs, keywords);
    PyObject* forwarded[kMaxArguments + 1];
    forwarded[0] = connection;
    for (Py_ssize_t i = 0; i < nargs + keywords; ++i) forwarded[i + 1] = args[i];
    OwnedRef result =
        OwnedRef::steal(PyObject_Vectorcall(connect.get(), forwarded, size_t(nargs) + 1, kwnames));
    if (!result) return nullptr;
    if (!note_transaction(state, Py_False) ||
        !set_guarded_session(connection, PyList_GET_ITEM(state, kOwnGuard)) ||
        !read_dialect_again(PyList_GET_ITEM(state, kOwnInner))) {
        ParkedError failure;
        OwnedRef closed = call_method(connection, Name::close);
        if (!closed) PyErr_Clear();
        failure.restore();
        return nullptr;
    }
    return result.release();
}

// connection.commit() and connection.rollback(), the class's own, then noted: with no
// statement since, no transaction is open.
static PyObject* end_transaction(PyObject* state, Name method) noexcept {
    PyObject* connection = PyList_GET_ITEM(state, kOwnConnection);
    OwnedRef end = get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(connection)), method);
    if (!end) return nullptr;
    OwnedRef result = call_with_arguments(end.get(), connection);
    if (!result || !note_transaction(state, Py_False)) return nullptr;
    return result.release();
}

static PyObject* commit_noted(PyObject* state, PyObject*) noexcept {
    return end_transaction(state, Name::commit);
}

static PyObject* rollback_noted(PyObject* state, PyObject*) noexcept {
    return end_transaction(state, Name::rollback);
}

// clang-format off
static PyMethodDef timed_query_def = {"query",   reinterpret_cast<PyCFunction>(slot_fn(timed_query)),            METH_FASTCALL | METH_KEYWORDS, nullptr};
static PyMethodDef reconnect_def   = {"connect", reinterpret_cast<PyCFunction>(slot_fn(reconnect_with_session)), METH_FASTCALL | METH_KEYWORDS, nullptr};
static PyMethodDef commit_def      = {"commit",   reinterpret_cast<PyCFunction>(slot_fn(commit_noted)),          METH_NOARGS,                   nullptr};
static PyMethodDef rollback_def    = {"rollback", reinterpret_cast<PyCFunction>(slot_fn(rollback_noted)),        METH_NOARGS,                   nullptr};
// clang-format on

// Makes one of the connection's own functions from `def` and puts it on the connection.
static bool put_on_connection(PyObject* connection, PyMethodDef* def, PyObject* state,
                              Name name) noexcept {
    OwnedRef fn = OwnedRef::steal(PyCFunction_NewEx(def, state, interned(Name::module_name)));
    return fn && set_attribute(connection, name, fn.get());
}

// connect(dbapi_connection, connection_record); `guard` is the engine's GuardState tuple. Puts
// the timed query in front of the connection's query as it is now (the check, when there is
// one: its listener runs first), the reconnect in front of its connect, and the noting commit
// and rollback; then sets the session, before the dialect's first statements.
static PyObject* guard_connection_io(PyObject* guard, PyObject* const* args,
                                     Py_ssize_t nargs) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    PyObject* connection = args[0];
    OwnedRef inner = get_attribute(connection, Name::query);
    if (!inner) return nullptr;
    OwnedRef state = OwnedRef::steal(PyList_New(kConnectionStateSize));
    if (!state) return nullptr;
    PyList_SET_ITEM(state.get(), kOwnConnection, OwnedRef::from_borrowed(connection).release());
    PyList_SET_ITEM(state.get(), kOwnGuard, OwnedRef::from_borrowed(guard).release());
    PyList_SET_ITEM(state.get(), kOwnInner, inner.release());
    PyList_SET_ITEM(state.get(), kOwnTransaction, new_ref(Py_True).release());
    if (!put_on_connection(connection, &timed_query_def, state.get(), Name::query) ||
        !put_on_connection(connection, &reconnect_def, state.get(), Name::connect) ||
        !put_on_connection(connection, &commit_def, state.get(), Name::commit) ||
        !put_on_connection(connection, &rollback_def, state.get(), Name::rollback) ||
        !set_guarded_session(connection, guard))
        return nullptr;
    return none_result();
}

// Whether a transaction may be open on `connection`: a statement went out through its timed
// query since its last commit or rollback, or the server's status in its last OK packet says
// so (BEGIN, a statement sent past the connection's own functions). 1 when it cannot be told:
// the connection's query is no longer the guard's. -1 with the error set.
static int transaction_may_be_open(PyObject* connection) noexcept {
    OwnedRef query = get_attribute(connection, Name::query);
    if (!query) return -1;
    if (!PyCFunction_Check(query.get()) || PyCFunction_GET_FUNCTION(query.get()) !=
                                               reinterpret_cast<PyCFunction>(slot_fn(timed_query)))
        return 1;
    if (PyList_GET_ITEM(PyCFunction_GET_SELF(query.get()), kOwnTransaction) == Py_True) return 1;
    OwnedRef status = get_attribute(connection, Name::server_status);
    if (!status) return -1;
    constexpr long kInTransaction = 1;  // SERVER_STATUS_IN_TRANS
    long flags = PyLong_Check(status.get()) ? PyLong_AsLong(status.get()) : kInTransaction;
    if (flags == -1 && PyErr_Occurred()) return -1;
    return (flags & kInTransaction) != 0;
}

// reset(dbapi_connection, connection_record, reset_state), in place of the pool's own rollback
// on return (the engine is made with pool_reset_on_return=None); `guard` is the engine's
// GuardState tuple. Rolls back when a transaction may be open, which the pool would have
// done, and sets the session afresh for the next checkout: a statement the check passes can
// still change it (a stored function, called directly or through a view, may run SET SESSION
// TRANSACTION READ WRITE or clear the time limit, on both servers), and nothing PyMySQL reads
// from the server says that it did. A failure here makes the pool discard the connection.
// A plain handle's call is a statement, a COMMIT and the pool's ROLLBACK; a guarded one's is
// the statement, the COMMIT and this SET, so the guard costs no round trip of its own.
static PyObject* guard_reset(PyObject* guard, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    PyObject* connection = args[0];
    int open = transaction_may_be_open(connection);
    if (open < 0) return nullptr;
    if (open && !call_method(connection, Name::rollback)) return nullptr;
    if (!set_guarded_session(connection, guard)) return nullptr;
    return none_result();
}

// ---- the connection's timeouts -------------------------------------------------------------

constexpr double kLargestTimeout = 31536000;  // a year: PyMySQL's largest connect timeout
// Without a time limit: PyMySQL's own connect timeout, and a read timeout that ends the wait
// for a server that never answers within what an agent's tool call can wait for.
constexpr double kConnectTimeoutWithoutLimit = 10;
constexpr double kReadTimeoutWithoutLimit = 60;

// The time limit and a margin past it, within which the server's own interruption arrives
// where its limit covers the statement.
static double read_timeout_of(const GuardOptions& options) noexcept {
    if (!(options.timeout > 0)) return kReadTimeoutWithoutLimit;
    double limit = std::fmin(options.timeout, kLargestTimeout);
    return limit + std::fmax(0.5, limit / 10);
}

bool add_connection_timeouts(PyObject* connect_args, const GuardOptions& options) noexcept {
    double read = read_timeout_of(options);
    double connect =
        options.timeout > 0 ? std::fmin(read, kLargestTimeout) : kConnectTimeoutWithoutLimit;
    const std::pair<Name, double> timeouts[] = {
        {Name::connect_timeout, connect}, {Name::read_timeout, read}, {Name::write_timeout, read}};
    for (const auto& [name, seconds] : timeouts) {
        OwnedRef value = OwnedRef::steal(PyFloat_FromDouble(seconds));
        if (!value || PyDict_SetItem(connect_args, interned(name), value.get()) < 0) return false;
    }
    return true;
}

// ---- attaching -----------------------------------------------------------------------------

OwnedRef event_listen() noexcept {
    OwnedRef from_list = OwnedRef::steal(PyList_New(1));
    if (!from_list) return {};
    PyList_SET_ITEM(from_list.get(), 0, OwnedRef::from_borrowed(interned(Name::listen)).release());
    OwnedRef event = import_module(interned(Name::mod_sqlalchemy_event), from_list.get());
    if (!event) return {};
    return get_attribute(event.get(), Name::listen);
}

// One of the DBAPI's error classes (ProgrammingError, OperationalError), which SQLAlchemy
// turns into its own.
static OwnedRef dbapi_error(PyObject* engine, Name error) noexcept {
    OwnedRef dialect = get_attribute(engine, Name::dialect);
    if (!dialect) return {};
    OwnedRef dbapi = get_attribute(dialect.get(), Name::loaded_dbapi);
    if (!dbapi) return {};
    return get_attribute(dbapi.get(), error);
}

bool listen(PyObject* listen_fn, PyObject* engine, Name event, PyMethodDef* def, PyObject* self,
            bool in_front) noexcept {
    OwnedRef listener = OwnedRef::steal(PyCFunction_NewEx(def, self, interned(Name::module_name)));
    if (!listener) return false;
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(3, engine, interned(event), listener.get()));
    if (!args) return false;
    OwnedRef kwargs;
    if (in_front) {
        kwargs = OwnedRef::steal(PyDict_New());
        if (!kwargs || PyDict_SetItem(kwargs.get(), interned(Name::insert), Py_True) < 0)
            return false;
    }
    return bool(call_with_tuple(listen_fn, args.get(), kwargs.get()));
}

// The listeners' method rows live at file scope: as function-local statics their run-time
// initialisers would bring in the C++ runtime's thread-safe guard, and with it a glibc symbol
// newer than the wheels' manylinux tag allows.
// clang-format off
static PyMethodDef new_connection_def = {"guard_new_connection", reinterpret_cast<PyCFunction>(slot_fn(guard_new_connection)), METH_FASTCALL, nullptr};
static PyMethodDef connection_io_def  = {"guard_connection_io",  reinterpret_cast<PyCFunction>(slot_fn(guard_connection_io)),  METH_FASTCALL, nullptr};
static PyMethodDef reset_def          = {"guard_reset",          reinterpret_cast<PyCFunction>(slot_fn(guard_reset)),          METH_FASTCALL, nullptr};
// clang-format on

bool attach_connection_guard(PyObject* engine, const GuardOptions& options) noexcept {
    OwnedRef listen_fn = event_listen();
    if (!listen_fn) return false;
    OwnedRef dialect = get_attribute(engine, Name::dialect);
    if (!dialect) return false;
    OwnedRef dbapi = get_attribute(dialect.get(), Name::loaded_dbapi);
    if (!dbapi) return false;
    OwnedRef lost = get_attribute(dbapi.get(), Name::OperationalError);
    if (!lost) return false;
    OwnedRef timeout = options.timeout > 0 ? OwnedRef::steal(PyFloat_FromDouble(options.timeout))
                                           : new_ref(Py_None);
    OwnedRef read_timeout = OwnedRef::steal(PyFloat_FromDouble(read_timeout_of(options)));
    if (!timeout || !read_timeout) return false;
    OwnedRef guard =
        OwnedRef::steal(PyTuple_Pack(kGuardStateSize, options.read_only ? Py_True : Py_False,
                                     timeout.get(), read_timeout.get(), lost.get()));
    if (!guard) return false;
    // Each listener inserted in front runs before those already there: the check's goes in
    // last, so that it is on the connection when the timed query wraps what it finds.
    if (!listen(listen_fn.get(), engine, Name::connect, &connection_io_def, guard.get(), true))
        return false;
    if (options.read_only) {
        OwnedRef refusal = get_attribute(dbapi.get(), Name::ProgrammingError);
        if (!refusal || !listen(listen_fn.get(), engine, Name::connect, &new_connection_def,
                                refusal.get(), true))
            return false;
    }
    return listen(listen_fn.get(), engine, Name::reset, &reset_def, guard.get(), false);
}

// ---- TLS required --------------------------------------------------------------------------
//
// PyMySQL takes up TLS only when the server's greeting offers it, and goes on in clear when it
// does not: its login (the password's scramble, and the password itself to a server that asks
// for it in clear or hands out its own RSA key) would then go to whoever answered. So the
// engine's connections are made here, with the login step behind a check of the greeting.

// What MySQL's own client reports for a TLS connection that could not be made.
constexpr long kTlsConnectionError = 2026;
// The greeting's capability flag of a server that can take up TLS (CLIENT_SSL).
constexpr unsigned long kClientSsl = 0x800;

// What the login check's state list holds.
enum LoginState : Py_ssize_t { kLoginConnection, kLoginRefusal, kLoginStateSize };

// connection._request_authentication(), put in front of the class's on the connection: once
// the greeting is read, and before anything is sent, a server that offers no TLS is refused
// with the DBAPI's OperationalError; PyMySQL then closes the socket.
static PyObject* login_if_encrypted(PyObject* state, PyObject* const*, Py_ssize_t) noexcept {
    PyObject* connection = PyList_GET_ITEM(state, kLoginConnection);
    OwnedRef capabilities = get_attribute(connection, Name::server_capabilities);
    if (!capabilities) return nullptr;
    unsigned long flags = PyLong_AsUnsignedLongMask(capabilities.get());
    if (flags == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    if (flags & kClientSsl) {
        OwnedRef login = get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(connection)),
                                       Name::request_authentication);
        if (!login) return nullptr;
        return call_with_arguments(login.get(), connection).release();
    }
    OwnedRef host = get_attribute(connection, Name::host);
    if (!host) return nullptr;
    OwnedRef port = get_attribute(connection, Name::port);
    if (!port) return nullptr;
    OwnedRef code = OwnedRef::steal(PyLong_FromLong(kTlsConnectionError));
    OwnedRef text =
        OwnedRef::steal(PyUnicode_FromFormat(message::tls_not_offered, host.get(), port.get()));
    if (!code || !text) return nullptr;
    PyObject* refusal = PyList_GET_ITEM(state, kLoginRefusal);
    OwnedRef error = call_with_arguments(refusal, code.get(), text.get());
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

static PyMethodDef login_if_encrypted_def = {
    "_request_authentication", reinterpret_cast<PyCFunction>(slot_fn(login_if_encrypted)),
    METH_FASTCALL, nullptr};

bool connect_encrypted_only(PyObject* connection, PyObject* refusal) noexcept {
    OwnedRef state = OwnedRef::steal(PyList_New(kLoginStateSize));
    if (!state) return false;
    PyList_SET_ITEM(state.get(), kLoginConnection, new_ref(connection).release());
    PyList_SET_ITEM(state.get(), kLoginRefusal, new_ref(refusal).release());
    OwnedRef check = OwnedRef::steal(
        PyCFunction_NewEx(&login_if_encrypted_def, state.get(), interned(Name::module_name)));
    return check && set_attribute(connection, Name::request_authentication, check.get()) &&
           call_method(connection, Name::connect);
}

// do_connect(dialect, connection_record, cargs, cparams); `refusal` is the DBAPI's
// OperationalError. Makes the connection as the dialect would (dbapi.connect(*cargs,
// **cparams)), deferred, then connects it behind the login check. A reconnect of the
// connection (ping) goes through the same check.
static PyObject* connect_encrypted(PyObject* refusal, PyObject* const* args,
                                   Py_ssize_t nargs) noexcept {
    if (nargs < 4) return PyErr_Format(PyExc_TypeError, message::do_connect_arguments, nargs);
    OwnedRef dbapi = get_attribute(args[0], Name::loaded_dbapi);
    if (!dbapi) return nullptr;
    OwnedRef connect = get_attribute(dbapi.get(), Name::connect);
    if (!connect) return nullptr;
    OwnedRef positional = OwnedRef::steal(PySequence_Tuple(args[2]));
    if (!positional) return nullptr;
    OwnedRef keywords = OwnedRef::steal(PyDict_New());
    if (!keywords || PyDict_Update(keywords.get(), args[3]) < 0 ||
        PyDict_SetItem(keywords.get(), interned(Name::defer_connect), Py_True) < 0)
        return nullptr;
    OwnedRef connection = call_with_tuple(connect.get(), positional.get(), keywords.get());
    if (!connection || !connect_encrypted_only(connection.get(), refusal)) return nullptr;
    return connection.release();
}

static PyMethodDef connect_encrypted_def = {
    "connect_encrypted", reinterpret_cast<PyCFunction>(slot_fn(connect_encrypted)), METH_FASTCALL,
    nullptr};

bool refuse_unencrypted_connections(PyObject* engine) noexcept {
    OwnedRef listen_fn = event_listen();
    if (!listen_fn) return false;
    OwnedRef refusal = dbapi_error(engine, Name::OperationalError);
    return refusal && listen(listen_fn.get(), engine, Name::do_connect, &connect_encrypted_def,
                             refusal.get(), false);
}
