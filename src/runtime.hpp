// How the module's code works with the interpreter at run time: cached module-global reads,
// attribute reads, truth, calls, imports, exception matching and the emulated try/except
// statement.
// The module frame and the class bodies both use it; traceback entries have their own file.
#pragma once

#include <cstdint>

#include "module_globals.hpp"
#include "traceback_entries.hpp"
#include "version_shims.hpp"

// One per place in the code that reads a module-level name. The value is borrowed from the
// module dict: it stays valid because any change to that dict moves the namespace version
// (version_shims.hpp), and a moved version sends the next read back to the dict. Never emptied.
struct GlobalLookupCache {
    uint64_t version = 0;       // 0 is never a current version
    PyObject* value = nullptr;  // absent when the name was not in the namespace
};

// The built-in of that name, or NameError "name '%U' is not defined" when builtins lack it.
OwnedRef lookup_builtin(PyObject* name) noexcept;

// The module global `name` (namespace, then builtins, else NameError).
OwnedRef get_module_global(Name name, GlobalLookupCache& cache) noexcept;

// obj.name, through the type's attribute-get slot when it has one.
OwnedRef get_attribute(PyObject* obj, PyObject* name) noexcept;
inline OwnedRef get_attribute(PyObject* obj, Name name) noexcept {
    return get_attribute(obj, interned(name));
}
inline bool set_attribute(PyObject* obj, Name name, PyObject* value) noexcept {
    return PyObject_SetAttr(obj, interned(name), value) == 0;
}

// A new reference to None, as a body that falls off its end returns.
inline PyObject* none_result() noexcept { return new_ref(Py_None).release(); }

// Whether the instances of `type` are true without asking: PyObject_IsTrue answers true,
// running no code, for an object whose type defines no truth of its own (no __bool__, no
// __len__). bool and NoneType have one.
inline bool type_is_true(PyTypeObject* type) noexcept {
    return !(type->tp_as_number && type->tp_as_number->nb_bool) &&
           !(type->tp_as_mapping && type->tp_as_mapping->mp_length) &&
           !(type->tp_as_sequence && type->tp_as_sequence->sq_length);
}

// The truth of a value, as PyObject_IsTrue gives it.
inline int truth_of(PyObject* value) noexcept {
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    if (type_is_true(Py_TYPE(value))) return 1;
    return PyObject_IsTrue(value);
}

// Does the exception in flight match `handler` (a class or a tuple of them)?
bool exception_matches(PyObject* handler) noexcept;
// Clears a pending AttributeError; leaves any other error as it is.
void clear_attribute_error() noexcept;

// callable(args...) with up to three positional arguments and no keywords. A bound method
// is unpacked rather than called through.
OwnedRef call_with_arguments(PyObject* callable) noexcept;
OwnedRef call_with_arguments(PyObject* callable, PyObject* a) noexcept;
OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b) noexcept;
OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b, PyObject* c) noexcept;
// callable(a, b) through `entry`, the interpreter's own function entry that the callable
// has, with the missing-result rule, as call_with_arguments calls it; inside the recursion
// guard where that entry does not check the recursion itself.
OwnedRef call_through(vectorcallfunc entry, PyObject* callable, PyObject* a, PyObject* b) noexcept;
// obj.name() and obj.name(arg), as Python evaluates them: a method found on the type is called
// with `obj` in front, without making a bound method first.
OwnedRef call_method(PyObject* obj, Name name) noexcept;
OwnedRef call_method(PyObject* obj, Name name, PyObject* arg) noexcept;
// callable(*args, **kwargs); kwargs may be null.
OwnedRef call_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept;

// The context variable kept in `slot` (a field of ModuleGlobals), made with `name` at its first
// use; borrowed from the slot, null with the error set.
PyObject* context_variable(OwnedRef& slot, const char* name) noexcept;
// The variable's value in the running context: null when it has none there, or with the error
// set on failure.
OwnedRef context_value(PyObject* variable) noexcept;

// An absolute import with the module dict as globals; never goes through a replaced
// builtins.__import__.
OwnedRef import_module(PyObject* name, PyObject* from_list) noexcept;

// The statement `try: ... except Exception as e: ...`, written once for every guarded region.
// Construct it on entering the try block. When a step of the block fails, call `catch_at`:
// it adds the entry for the failing line and, for an Exception, takes it as the handled
// exception and returns it (the handler body then runs); otherwise it returns null with the
// error still pending and the entry already added, so the caller just returns failure. The
// handled exception saved on entry is back when the scope ends, however it ends.
class GuardedBlock {
  public:
    GuardedBlock() noexcept = default;
    ~GuardedBlock() {
        if (failed_) outer_.restore();
    }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    OwnedRef catch_at(const TracebackSite& site, int failing_line, int except_line) noexcept;

  private:
    SavedHandledException outer_;
    bool failed_ = false;  // a completed block leaves the handled exception as it found it
};
