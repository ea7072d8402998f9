// The awaitable that arun() and aask() return, and the record of which server sessions a
// question's statements run on, kept so that a cancelled question can stop them there.
#pragma once

#include "runtime.hpp"

// What an awaitable method's body does around its one await; the runner writes both halves.
struct AwaitedBody {
    // The body up to its await, run at the first step: what it waits for, or, with *returned
    // set, the body's result. Null with the error set and the method's entry added.
    OwnedRef (*start)(PyObject* self, PyObject* query, bool* returned) noexcept;
    // The body's result from what the await gave; null with the error set, entry added.
    OwnedRef (*finish)(PyObject* awaited) noexcept;
    const TracebackSite* site;
    int await_line;  // where a failure while waiting, or a caller leaving the wait, is reported
};

// A new awaitable that runs `body` for (self, query) when it is first sent to, as a coroutine
// runs its function's body. Each one runs its body in a context of its own, made at its first
// step from the one it is first sent in, holding its record of running statements: whatever
// the body starts there (tasks, executor calls of LangChain's) shares that record. When the
// caller leaves the wait (a thrown exception such as a task's cancellation, or close), every
// statement the record holds is stopped in its server before the exception reaches the body,
// and no new one starts for the question.
OwnedRef new_awaited_body(const AwaitedBody& body, PyObject* self, PyObject* query) noexcept;

// Attaches to `engine` the listeners that record, in the record of the question running in
// the caller's context (when there is one), which session each statement runs on while it
// runs. False with the error set.
bool attach_statement_tracking(PyObject* engine) noexcept;
