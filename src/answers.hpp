// The Answer and Step types, and the record of one question while the agent answers it: the
// tool calls as LangChain reports them, and the result of each statement as the handle ran it.
// The record lives in a context variable, so each thread and task asking has its own.
#pragma once

#include "runtime.hpp"

// Readies Answer and Step and binds them in the module's namespace; -1 with the error set.
int make_answer_types() noexcept;

// The Answer to `question` from `agent`, an AgentExecutor, asked through a copy of it that
// sends a malformed reply back to the model and takes `max_steps` and `time_limit` (None: the
// agent's own). Null with the error set: a bad limit, or whatever the agent raised.
OwnedRef answer_question(PyObject* agent, PyObject* question, PyObject* max_steps,
                         PyObject* time_limit) noexcept;

// What the statement listeners hand to the question being asked in this context, if any, for
// the tool call under way: a statement's columns and rows (either may be None) and whether
// the rows were cut, or that a statement failed (refused by the guard, or not). Without a
// question, or outside a tool call, nothing is recorded. False with the error set.
bool record_statement_result(PyObject* columns, PyObject* rows, bool truncated) noexcept;
bool record_statement_failure(bool refused) noexcept;
// Whether a question is being recorded in this context (1) or not (0), for listeners that may
// skip their work; -1 with the error set.
int question_being_recorded() noexcept;
