// Stopping a statement in the server from outside its session: a KILL QUERY (or a KILL of the
// whole session) for the session's id, sent over a side connection of the same account. The
// caller knows which session runs it.
#pragma once

#include "runtime.hpp"

// What the side connection ends: the statement alone (the session stays, for a connection that
// goes back to the pool), or the whole session (for a connection its client has given up).
enum class StopScope { statement, session };

// Stops the statement that the PyMySQL connection `connection` (session id `session_id`) is
// running: opens a connection of the same class to the same server as the same account (its
// host or socket, port and TLS context), sends KILL QUERY (or KILL, for the session) for the
// session, and closes it, waiting at most `seconds` for each of connecting, sending and reading.
// A session that runs nothing keeps running nothing. False with the error set when the side
// connection cannot be made or the server refuses the KILL.
bool stop_statement(PyObject* connection, PyObject* session_id, StopScope scope,
                    double seconds) noexcept;
