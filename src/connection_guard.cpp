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

#include <cmath>
#include <cstdio>
#include <cstring>

#include "option_checks.hpp"
#include "statement_check.hpp"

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

// The statement that sets the server's time limit for the session: MariaDB's
// max_statement_time (seconds, every statement, to the microsecond) or MySQL's
// max_execution_time (milliseconds, SELECT only). Rounded up, so that a limit never becomes
// 0, which would mean none; held to each server's largest value.
static OwnedRef time_limit_statement(PyObject* connection, double seconds) noexcept {
    OwnedRef info = call_method(connection, Name::get_server_info);
    if (!info) return {};
    int mariadb = 0;
    if (PyUnicode_Check(info.get())) {
        Py_ssize_t at = PyUnicode_Find(info.get(), interned(Name::text_mariadb), 0,
                                       PyUnicode_GET_LENGTH(info.get()), 1);
        if (at == -2) return {};
        mariadb = at >= 0;
    }
    char text[96];
    if (mariadb) {
        constexpr double kLargest = 31536000;  // a year, MariaDB's largest
        long long micro = (long long)std::ceil(std::fmin(seconds, kLargest) * 1e6);
        std::snprintf(text, sizeof text, message::session_statement_time, micro / 1000000,
                      micro % 1000000);
    } else {
        constexpr double kLargest = 4294967295;  // MySQL's largest, in milliseconds
        long long milli = (long long)std::fmin(std::ceil(seconds * 1e3), kLargest);
        std::snprintf(text, sizeof text, message::session_execution_time, milli);
    }
    return OwnedRef::steal(PyUnicode_FromString(text));
}

static bool send_own_statement(PyObject* query, PyObject* connection, PyObject* sql) noexcept {
    return bool(call_with_arguments(query, connection, sql));
}

// checkout(dbapi_connection, connection_record, connection_proxy); `state` is the tuple
// (read_only, the time limit in seconds or None). Each checkout sets the session afresh.
static PyObject* guard_checkout(PyObject* state, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) return PyErr_Format(PyExc_TypeError, message::listener_arguments, nargs);
    PyObject* connection = args[0];
    OwnedRef query = class_query(connection);
    if (!query) return nullptr;
    if (PyTuple_GET_ITEM(state, 0) == Py_True &&
        !send_own_statement(query.get(), connection, interned(Name::text_session_read_only)))
        return nullptr;
    PyObject* timeout = PyTuple_GET_ITEM(state, 1);
    if (timeout != Py_None) {
        OwnedRef limit = time_limit_statement(connection, PyFloat_AS_DOUBLE(timeout));
        if (!limit || !send_own_statement(query.get(), connection, limit.get())) return nullptr;
    }
    return none_result();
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
static PyMethodDef checkout_def       = {"guard_checkout",       reinterpret_cast<PyCFunction>(slot_fn(guard_checkout)),       METH_FASTCALL, nullptr};
// clang-format on

bool attach_connection_guard(PyObject* engine, const GuardOptions& options) noexcept {
    OwnedRef listen_fn = event_listen();
    if (!listen_fn) return false;
    if (options.read_only) {
        OwnedRef refusal = dbapi_error(engine, Name::ProgrammingError);
        if (!refusal || !listen(listen_fn.get(), engine, Name::connect, &new_connection_def,
                                refusal.get(), true))
            return false;
    }
    OwnedRef timeout = options.timeout > 0 ? OwnedRef::steal(PyFloat_FromDouble(options.timeout))
                                           : new_ref(Py_None);
    if (!timeout) return false;
    OwnedRef state =
        OwnedRef::steal(PyTuple_Pack(2, options.read_only ? Py_True : Py_False, timeout.get()));
    return state &&
           listen(listen_fn.get(), engine, Name::checkout, &checkout_def, state.get(), false);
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

// do_connect(dialect, connection_record, cargs, cparams); `refusal` is the DBAPI's
// OperationalError. Makes the connection as the dialect would (dbapi.connect(*cargs,
// **cparams)), deferred, puts the login check on it, then connects it. A reconnect of the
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
    if (!connection) return nullptr;
    OwnedRef state = OwnedRef::steal(PyList_New(kLoginStateSize));
    if (!state) return nullptr;
    PyList_SET_ITEM(state.get(), kLoginConnection, new_ref(connection.get()).release());
    PyList_SET_ITEM(state.get(), kLoginRefusal, new_ref(refusal).release());
    OwnedRef check = OwnedRef::steal(
        PyCFunction_NewEx(&login_if_encrypted_def, state.get(), interned(Name::module_name)));
    if (!check || !set_attribute(connection.get(), Name::request_authentication, check.get()) ||
        !call_method(connection.get(), Name::connect))
        return nullptr;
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
