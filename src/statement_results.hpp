// What a handle the connector opened does with each statement's result: hands it to the
// question being asked, and with max_rows gives at most that many rows to whoever asked
// through the handle, with the model told when it cut.
#pragma once

#include "runtime.hpp"

struct RowLimit {
    long long rows = 0;  // 0: no limit
};

// max_rows as given: None, or a positive int (bool is not a count here). False with a
// TypeError or ValueError set that names the option.
bool read_row_limit(PyObject* max_rows, RowLimit* limit) noexcept;

// Listens on `engine` for each statement's result and failure, for the question being asked;
// with a limit, each new connection also has the server send at most one row more than it.
// False with the error set.
bool attach_statement_results(PyObject* engine, const RowLimit& limit) noexcept;

// The same for a handle made elsewhere from a URI: its engine, if it has one the listeners can
// take, is watched; anything else is left as it is. False with the error set.
bool watch_handle_statements(PyObject* db) noexcept;

// With a limit, `db` (the SQLDatabase on that engine) answers its run(), and so its SQL tool,
// with at most that many rows, and a note at the end of its text when it cut them.
bool limit_handle_rows(PyObject* db, const RowLimit& limit) noexcept;
