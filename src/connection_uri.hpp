// The URI DatabaseConnector opens: the percent-encoding of the user and password, the refusal
// of a host or database name that would change what the URI opens, and the join.
#pragma once

#include "refs.hpp"

// "mysql+pymysql://" user ":" password "@" host "/" name, from four exact str objects. Null
// with the error set: ValueError for a refused host or name, the UTF-8 codec's error for a
// user or password it cannot encode.
OwnedRef join_uri(PyObject* user, PyObject* password, PyObject* host, PyObject* name) noexcept;
