// How the module's code works with the interpreter at run time: cached module-global reads,
// attribute reads, calls, exception matching, the emulated try/except statement and the
// synthetic traceback entries. The module frame and the class bodies both use it.
#pragma once

#include <cstdint>

#include "module_globals.hpp"
#include "version_shims.hpp"

// One per place in the code that reads a module-level name. The value is borrowed from the
// module dict: it stays valid because any change to that dict moves the namespace version
// (version_shims.hpp), and a moved version sends the next read back to the dict. Never emptied.
struct GlobalLookupCache {
    uint64_t version = 0;        // 0 is never a current version
    PyObject* value = nullptr;   // absent when the name was not in the namespace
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

// Does the exception in flight match `handler` (a class or a tuple of them)?
bool exception_matches(PyObject* handler) noexcept;
// Clears a pending AttributeError; leaves any other error as it is.
void clear_attribute_error() noexcept;

// callable(args...) with one to three positional arguments and no keywords. A bound method
// is unpacked rather than called through.
OwnedRef call_with_arguments(PyObject* callable, PyObject* a) noexcept;
OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b) noexcept;
OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b, PyObject* c) noexcept;
// callable(a, b) through `entry`, the callable's own vectorcall entry, inside the recursion
// guard and with the missing-result rule, as call_with_arguments calls it.
OwnedRef call_through(vectorcallfunc entry, PyObject* callable, PyObject* a, PyObject* b) noexcept;
// obj.name(arg), as Python evaluates it: a method found on the type is called with `obj` in
// front, without making a bound method first.
OwnedRef call_method(PyObject* obj, Name name, PyObject* arg) noexcept;
// callable(*args, **kwargs); kwargs may be null.
OwnedRef call_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept;

// Puts one entry "function_name" in "quorvalentiscade/base.py" at `line` in front of the
// traceback of the exception in flight. Losing the entry (no memory) never loses the error.
// Out of line: it runs only on the way out of a failure, so it stays out of the bodies that a
// flattened hot function would otherwise inline it into. Not marked cold: a caught failure
// (connect() with from_uri raising) runs it on every call.
[[gnu::noinline]] void add_traceback_entry(const char* function_name, int line) noexcept;

// The reporting identity of one function: every failure that leaves it adds one entry.
class TracebackSite {
public:
    constexpr explicit TracebackSite(const char* function_name) noexcept : name_(function_name) {}
    PyObject* fail(int line) const noexcept {
        add_traceback_entry(name_, line);
        return nullptr;
    }
    int fail_status(int line) const noexcept {
        add_traceback_entry(name_, line);
        return -1;
    }
    const char* name() const noexcept { return name_; }

private:
    const char* name_;
};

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
