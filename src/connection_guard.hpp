// The connection guard: what a handle opened with read_only or statement_timeout gets on its
// engine. The options are checked here; the connector makes the engine and the handle.
#pragma once

#include "runtime.hpp"

struct GuardOptions {
    bool read_only = false;
    double timeout = 0;  // seconds; 0 when the server's time limit is not set
};

// The options as given (read_only, statement_timeout): read_only a bool, the timeout None or
// a positive finite int or float (bool is not a number here). False with a TypeError or
// ValueError set that names the option.
bool read_guard_options(PyObject* read_only, PyObject* statement_timeout,
                        GuardOptions* options) noexcept;

// Whether the options ask for a guard at all: without one the handle opens as it always did.
inline bool guard_wanted(const GuardOptions& options) noexcept {
    return options.read_only || options.timeout > 0;
}

// Puts the guarded handle's connection timeouts into `connect_args`, the dict create_engine
// hands to PyMySQL's connect: connect_timeout, read_timeout and write_timeout, a little past
// the time limit (without one: 10 s to connect, 60 s for an answer). False with the error set.
bool add_connection_timeouts(PyObject* connect_args, const GuardOptions& options) noexcept;

// Attaches the guard to `engine`, an SQLAlchemy engine made with the connection timeouts above
// and pool_reset_on_return=None that has not connected yet. With read_only, every DBAPI connection
// of its pool has each statement checked before it is sent, from the first one the dialect
// sends on connecting. Each new connection, each return to the pool (where the guard rolls back
// in the pool's place) and each reconnect inside the driver sets the session read-only and,
// with a timeout, the server's time limit; a statement whose answer does not come within the
// read timeout is stopped in the server from a side connection. False with the error set.
bool attach_connection_guard(PyObject* engine, const GuardOptions& options) noexcept;

// Makes every DBAPI connection of `engine` (which has not connected yet) refuse a server that
// offers no TLS, as soon as its greeting is read and before anything is sent, the login
// included: the DBAPI's OperationalError (PyMySQL itself would go on in clear). False with the
// error set.
bool refuse_unencrypted_connections(PyObject* engine) noexcept;

// Connects `connection`, a PyMySQL connection made with defer_connect and a TLS context, behind
// that check: a server whose greeting offers no TLS is refused with `refusal` (the DBAPI's
// OperationalError) before anything is sent. False with the error set.
bool connect_encrypted_only(PyObject* connection, PyObject* refusal) noexcept;

// sqlalchemy.event.listen, imported afresh.
OwnedRef event_listen() noexcept;
// listen_fn(engine, event, <def's function bound to self>), in front of the others with
// `in_front`. False with the error set.
bool listen(PyObject* listen_fn, PyObject* engine, Name event, PyMethodDef* def, PyObject* self,
            bool in_front) noexcept;
