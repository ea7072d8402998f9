// The URI DatabaseConnector opens: the percent-encoding of the user and password, the refusal
// of a host or database name that would change what the URI opens, and the join.
#pragma once

#include "refs.hpp"

// "mysql+pymysql://" user ":" password "@" host "/" name, from four exact str objects. Null
// with the error set: ValueError for a refused host or name, the UTF-8 codec's error for a
// user or password it cannot encode.
OwnedRef join_uri(PyObject* user, PyObject* password, PyObject* host, PyObject* name) noexcept;

// The tls option as given: 1 when it asks for TLS (True, or an ssl.SSLContext), 0 when it does
// not (None, False), -1 with a TypeError set for anything else.
int read_tls_option(PyObject* tls) noexcept;

// The engine's connection arguments (create_engine's connect_args) for a checked tls option: a
// new dict, empty when the connection needs none. With TLS it holds PyMySQL's `ssl`: the
// context as given, or for True a new default context (the system's trust store, the server's
// name checked against its certificate). Null with the error set.
OwnedRef engine_connection_arguments(PyObject* tls) noexcept;
