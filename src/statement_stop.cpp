// Stopping a statement in the server from a side connection: what a cancelled question uses,
// and anything else that must end a running statement without waiting for its session.
#include "statement_stop.hpp"

#include <iterator>

#include "connection_guard.hpp"

// The settings the side connection copies from the running one, by PyMySQL's attribute and
// keyword names (the same for each of these).
static const Name kCopiedSettings[] = {Name::host, Name::port, Name::user, Name::password,
                                       Name::unix_socket};

// A new connection of `connection`'s class to the same server as the same account, waiting at
// most `seconds` for each of connecting, reading and writing. Over TLS when the connection has
// it, and then, as the handle's own connections, never in clear: a server (or whoever answers
// in its place) whose greeting offers no TLS gets nothing, the login included.
static OwnedRef side_connection(PyObject* connection, double seconds) noexcept {
    OwnedRef keywords = OwnedRef::steal(PyDict_New());
    if (!keywords) return {};
    for (Name setting : kCopiedSettings) {
        OwnedRef value = get_attribute(connection, setting);
        if (!value || PyDict_SetItem(keywords.get(), interned(setting), value.get()) < 0) return {};
    }
    OwnedRef tls = get_attribute(connection, Name::ssl);  // whether it made a TLS context
    if (!tls) return {};
    bool encrypted = tls.get() == Py_True;
    if (encrypted) {
        OwnedRef context = get_attribute(connection, Name::ctx);
        if (!context || PyDict_SetItem(keywords.get(), interned(Name::ssl), context.get()) < 0 ||
            PyDict_SetItem(keywords.get(), interned(Name::defer_connect), Py_True) < 0)
            return {};
    }
    OwnedRef timeout = OwnedRef::steal(PyFloat_FromDouble(seconds));
    if (!timeout) return {};
    for (Name limit : {Name::connect_timeout, Name::read_timeout, Name::write_timeout})
        if (PyDict_SetItem(keywords.get(), interned(limit), timeout.get()) < 0) return {};
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(connection));
    OwnedRef side = call_with_tuple(type, module_globals().empty_tuple.get(), keywords.get());
    if (!side || !encrypted) return side;
    OwnedRef refusal = get_attribute(type, Name::OperationalError);
    if (!refusal || !connect_encrypted_only(side.get(), refusal.get())) return {};
    return side;
}

bool stop_statement(PyObject* connection, PyObject* session_id, StopScope scope,
                    double seconds) noexcept {
    OwnedRef side = side_connection(connection, seconds);
    if (!side) return false;
    OwnedRef kill = OwnedRef::steal(PyUnicode_FromFormat(
        scope == StopScope::session ? message::kill_session : message::kill_query, session_id));
    bool sent = kill && call_method(side.get(), Name::query, kill.get());
    if (sent) return bool(call_method(side.get(), Name::close));
    // Closed however the KILL went; the KILL's error is the one reported.
    ParkedError refused;
    if (!call_method(side.get(), Name::close)) PyErr_Clear();
    refused.restore();
    return false;
}
