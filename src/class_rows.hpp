// What the rows of the two classes name: each method's traceback site and body, and the
// default AgentRunner.__init__ evaluates once. connector.cpp and agent_runner.cpp define them;
// class_rows.cpp makes the signatures and rows the module body creates the classes from.
#pragma once

#include "method_object.hpp"

extern const TracebackSite connector_init_site;
extern const TracebackSite connect_site;
extern const TracebackSite getdbinstance_site;
extern const TracebackSite runner_init_site;
extern const TracebackSite run_site;
extern const TracebackSite ask_site;
extern const TracebackSite arun_site;
extern const TracebackSite aask_site;

PyObject* connector_init(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* connector_connect(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* connector_getdbinstance(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* runner_init(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* runner_run(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* runner_ask(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* runner_arun(MethodObject* fn, PyObject* const* values) noexcept;
PyObject* runner_aask(MethodObject* fn, PyObject* const* values) noexcept;

// The default of agent_type, evaluated once when the class is made.
OwnedRef agent_type_default() noexcept;
// (True, the stored default) and no keyword defaults, for __defaults__ / __kwdefaults__.
PyObject* runner_init_defaults(MethodObject* fn) noexcept;
