// The process-wide record of what the module holds for its lifetime and the interned-string
// table. Everything here is filled by module creation and exec; every other file reads it.
#pragma once

#include "refs.hpp"

enum class Name : int {
#define NAME(id, text) id,
#define TEXT(id, text) id,
#define MESSAGE(id, text)
#include "names.def"
#undef MESSAGE
#undef TEXT
#undef NAME
    count_  // the number of names, not a name
};

// The texts of the errors and warnings the module raises: message::host_refused and so on.
namespace message {
#define NAME(id, text)
#define TEXT(id, text)
#define MESSAGE(id, text) inline constexpr char id[] = text;
#include "names.def"
#undef MESSAGE
#undef TEXT
#undef NAME
}  // namespace message

// The load-time constants, in the order exec makes them.
enum class Constant : int {
    init_error_args,       // ("Error occurred during initialization.",)
    not_initialized_args,  // ("Agent runner is not initialized.",)
    connector_init_locals,
    connector_init_code,
    connector_init_defaults,
    connector_method_locals,  // shared by connect and getdbinstance
    connect_code,
    getdbinstance_code,
    runner_init_locals,
    runner_init_code,
    run_locals,
    run_code,
    ask_locals,
    ask_code,
    arun_code,
    aask_code,
    count_
};

// Never destroyed: it is allocated once and deliberately leaked, so that no reference is
// released after the interpreter has gone. Every reference the module keeps for the life of
// the process is a field here, or of a cache that says so.
struct ModuleGlobals {
    OwnedRef module;       // unset again when exec fails
    OwnedRef module_dict;  // the globals of every method and of every traceback frame
    OwnedRef builtins;
    OwnedRef empty_tuple, empty_bytes, empty_str;
    OwnedRef strings[static_cast<int>(Name::count_)];
    Py_hash_t hashes[static_cast<int>(Name::count_)] = {};
    OwnedRef builtin_print;
    OwnedRef constants[static_cast<int>(Constant::count_)];
    // the context variables of the question being asked and of a limited run()'s cut, made at
    // their first use
    OwnedRef question_variable, row_cut_variable;
};

// Made when the shared library is loaded, before the interpreter asks for the module.
extern ModuleGlobals& the_module_globals;
inline ModuleGlobals& module_globals() noexcept { return the_module_globals; }

// Borrowed from ModuleGlobals, valid for the process once exec has made the strings.
inline PyObject* interned(Name n) noexcept {
    return module_globals().strings[static_cast<int>(n)].get();
}
inline Py_hash_t name_hash(Name n) noexcept { return module_globals().hashes[static_cast<int>(n)]; }
inline PyObject* constant(Constant c) noexcept {
    return module_globals().constants[static_cast<int>(c)].get();
}

// Makes every identifier (interned) and text constant of names.def with its hash; -1 on failure.
int init_strings() noexcept;
