// Stopping a statement in the server from a side connection: what a cancelled question uses,
// and anything else that must end a running statement without waiting for its session.
#include "statement_stop.hpp"

#include <iterator>

// The settings the side connection copies from the running one, by PyMySQL's attribute and
// keyword names (the same for each of these).
static const Name kCopiedSettings[] = {Name::host, Name::port, Name::user, Name::password,
                                       Name::unix_socket};

// A new connection of `connection`'s class to the same server as the same account, waiting at
// most `seconds` for each of connecting, reading and writing.
static OwnedRef side_connection(PyObject* connection, double seconds) noexcept {
    OwnedRef keywords = OwnedRef::steal(PyDict_New());
    if (!keywords) return {};
    for (Name setting : kCopiedSettings) {
        OwnedRef value = get_attribute(connection, setting);
        if (!value || PyDict_SetItem(keywords.get(), interned(setting), value.get()) < 0) return {};
    }
    OwnedRef tls = get_attribute(connection, Name::ssl);  // whether it made a TLS context
    if (!tls) return {};
    if (tls.get() == Py_True) {
        OwnedRef context = get_attribute(connection, Name::ctx);
        if (!context || PyDict_SetItem(keywords.get(), interned(Name::ssl), context.get()) < 0)
            return {};
    }
    OwnedRef timeout = OwnedRef::steal(PyFloat_FromDouble(seconds));
    if (!timeout) return {};
    for (Name limit : {Name::connect_timeout, Name::read_timeout, Name::write_timeout})
        if (PyDict_SetItem(keywords.get(), interned(limit), timeout.get()) < 0) return {};
    return call_with_tuple(reinterpret_cast<PyObject*>(Py_TYPE(connection)),
                           module_globals().empty_tuple.get(), keywords.get());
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
