// The Answer and Step types, and the record of one question while the agent answers it: the
// tool calls as LangChain reports them, the statements running for it, and the result of each
// as the handle ran it. The record lives in a context variable, so each thread and task asking
// has its own.
#pragma once

#include "runtime.hpp"

// Readies Answer and Step and binds them in the module's namespace; -1 with the error set.
int make_answer_types() noexcept;

// A new record for one question, to be set in question_variable() in the context that asks it.
OwnedRef new_question_record() noexcept;
// The context variable holding the record of the question asked in a context; made once.
// Null with the error set.
PyObject* question_variable() noexcept;

// Asks `agent`, an AgentExecutor, for the Answer to `question`, through a copy of it that sends
// a malformed reply back to the model and takes `max_steps` and `time_limit` (None: the agent's
// own), the copy's callbacks reporting into `record`: what the copy's `method` (invoke or
// ainvoke) returns. finish_answer then makes the Answer from the copy's result. Null with the
// error set: a bad limit, or whatever the agent raised.
OwnedRef begin_answer(PyObject* record, Name method, PyObject* agent, PyObject* question,
                      PyObject* max_steps, PyObject* time_limit) noexcept;
OwnedRef finish_answer(PyObject* record, PyObject* result) noexcept;
// Both, with invoke, and a record of its own set in this context while the agent answers.
OwnedRef answer_question(PyObject* agent, PyObject* question, PyObject* max_steps,
                         PyObject* time_limit) noexcept;

// What the statement listeners hand to the question being asked in this context, if any: that
// `cursor`'s statement starts (refused with a RuntimeError once the question was stopped) or
// has ended; for the tool call under way, a statement's columns and rows (either may be None)
// and whether the rows were cut, or that a statement failed (refused by the guard, or not).
// Without a question, or outside a tool call, nothing is recorded. False with the error set.
bool record_statement_start(PyObject* cursor) noexcept;
bool record_statement_end(PyObject* cursor) noexcept;
bool record_statement_result(PyObject* columns, PyObject* rows, bool truncated) noexcept;
bool record_statement_failure(bool refused) noexcept;
// Whether a question is being recorded in this context (1) or not (0), for listeners that may
// skip their work; -1 with the error set.
int question_being_recorded() noexcept;

// Stops, in their servers, the statements `record`'s question has running (a KILL QUERY from a
// side connection), and, `for_good`, lets none start for it after. A stop that fails is
// reported as a RuntimeWarning naming the session; that statement then runs to its own end.
// False with the error set (the warning turned into an error, say).
bool stop_recorded_statements(PyObject* record, bool for_good) noexcept;
