// Every difference between the CPython versions the module supports (3.10 to 3.15), each
// behind one name that says what it does, so that the rest of the module reads the same on
// all of them; the private instance layouts sit beside it in instance_layouts.hpp. Nothing
// outside these two headers tests PY_VERSION_HEX. A branch open towards newer versions
// (">= 3.x" with no upper bound) says the newest version it was checked on: a new
// interpreter is a decision for each of them.
#pragma once

#include <cstdint>

#include "refs.hpp"

// The module relies on the GIL throughout: its process-wide state, its caches and the plain
// statics below are read and written without locks. A free-threaded interpreter would run
// them from several threads at once, so such a build is refused rather than made.
#ifdef Py_GIL_DISABLED
#error "quorvalentiscade needs an interpreter with the GIL: free-threaded builds are not supported"
#endif

// ---- the recursion guard of a call ---------------------------------------------------------

// Py_EnterRecursiveCall(where) for the scope, and Py_LeaveRecursiveCall when it ends. On 3.11
// to 3.13 both are a count in the thread state (the C-call count from 3.12), and the pair
// costs two thread-state lookups through the exported functions; there the count moves inline
// with the state fetched once, by the getter that skips the null check (the module runs only
// with a thread state). Near the limit the exported function runs, so the recursion error and
// its text are the interpreter's own. 3.10 compares with a limit kept where no public header
// shows it, and from 3.14 (checked on 3.15) the guard measures the machine stack against
// limits kept in the interpreter's private part of the thread state, so both keep the
// exported pair.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define QUORVALENTISCADE_INLINE_RECURSION_COUNT 1  // 3.11 to 3.13
#else
#define QUORVALENTISCADE_INLINE_RECURSION_COUNT 0
#endif
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) noexcept {
#if QUORVALENTISCADE_INLINE_RECURSION_COUNT
#if PY_VERSION_HEX >= 0x030D0000
        tstate_ = PyThreadState_GetUnchecked();
#else
        tstate_ = _PyThreadState_UncheckedGet();
#endif
        if (remaining(tstate_) > 0) {
            --remaining(tstate_);
            entered_ = true;
            return;
        }
#endif
        entered_ = Py_EnterRecursiveCall(where) == 0;
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (!entered_) return;
#if QUORVALENTISCADE_INLINE_RECURSION_COUNT
        ++remaining(tstate_);
#else
        Py_LeaveRecursiveCall();
#endif
    }

    // False with the recursion error set: the call must not be made.
    bool entered() const noexcept { return entered_; }

  private:
#if QUORVALENTISCADE_INLINE_RECURSION_COUNT
#if PY_VERSION_HEX >= 0x030C0000
    static int& remaining(PyThreadState* t) noexcept { return t->c_recursion_remaining; }
#else
    static int& remaining(PyThreadState* t) noexcept { return t->recursion_remaining; }
#endif
    PyThreadState* tstate_;
#endif
    bool entered_;
};

// ---- the interpreter's own entry of a Python function --------------------------------------

// The vectorcall entry that PyFunction_New gives every function. From 3.11 the frame it makes
// holds the function and each argument for as long as the function runs, so a caller that
// calls through it needs no hold of its own; 3.10's frame does not hold the function, and
// there it is null (unknown: callers hold what they pass). 3.11 and 3.12 export the entry as
// _PyFunction_Vectorcall; 3.13 and 3.14 no longer do (3.15 names it only in the internal
// headers), so from 3.13 it is read off a function made once for the purpose, and stays null
// if that function cannot be made.
inline vectorcallfunc interpreter_function_entry() noexcept {
#if PY_VERSION_HEX >= 0x030D0000  // checked on 3.15
    // Plain statics, read and written only with the GIL held: a local static with a run-time
    // initialiser would bring in the C++ runtime's thread-safe guard, and with it a glibc
    // symbol newer than the wheels' manylinux tag allows.
    static bool read = false;
    static vectorcallfunc entry = nullptr;
    if (!read) {
        read = true;
        OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", "", 0)));
        OwnedRef globals = OwnedRef::steal(PyDict_New());
        OwnedRef function;
        if (code && globals) function = OwnedRef::steal(PyFunction_New(code.get(), globals.get()));
        if (function)
            entry = reinterpret_cast<PyFunctionObject*>(function.get())->vectorcall;
        else
            PyErr_Clear();  // the callers just keep their holds
    }
    return entry;
#elif PY_VERSION_HEX >= 0x030B0000
    return _PyFunction_Vectorcall;
#else
    return nullptr;
#endif
}

// Whether a call through that entry meets the whole recursion check before any of the
// function's code runs, so that its caller needs no guard of its own. From 3.14 the eval loop
// it enters first compares the machine stack with the soft limit that Py_EnterRecursiveCall
// compares it with, and then counts the Python recursion limit, as for a call made from
// Python code (read in the entry of 3.14's and 3.15's eval loop; checked on 3.15). Before,
// the C recursion count is the caller's to keep.
inline constexpr bool kFunctionEntryChecksRecursion = PY_VERSION_HEX >= 0x030E0000;

// ---- the handled exception -----------------------------------------------------------------

// The slot that the interpreter's own `try`/`except` saves on entering a handler and restores
// when it ends: the running frame's exception state (a generator's own state while one runs).
// sys.exc_info() reports the first non-empty slot outward from it, so reading through
// PyErr_GetHandledException and writing back into this slot would move an outer generator
// caller's exception into it. 3.10 keeps a (type, value, traceback) triple there; 3.11 and
// later (checked on 3.15) keep the exception alone.
class SavedHandledException {
  public:
    SavedHandledException() noexcept {
        _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX < 0x030B0000
        type_ = OwnedRef::from_borrowed(slot->exc_type);
        traceback_ = OwnedRef::from_borrowed(slot->exc_traceback);
#endif
        value_ = OwnedRef::from_borrowed(slot->exc_value);
    }
    SavedHandledException(const SavedHandledException&) = delete;
    SavedHandledException& operator=(const SavedHandledException&) = delete;

    // Puts the saved state back into the running frame's slot; what was there is released
    // last, since its release may run Python code.
    void restore() noexcept {
        _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX < 0x030B0000
        OwnedRef old_type = OwnedRef::steal(std::exchange(slot->exc_type, type_.release()));
        OwnedRef old_traceback =
            OwnedRef::steal(std::exchange(slot->exc_traceback, traceback_.release()));
#endif
        OwnedRef old_value = OwnedRef::steal(std::exchange(slot->exc_value, value_.release()));
    }

  private:
#if PY_VERSION_HEX < 0x030B0000
    OwnedRef type_, traceback_;
#endif
    OwnedRef value_;
};

// Makes `exception` (a normalised instance) the handled exception of the running frame, as
// entering an `except` clause does.
inline void set_handled_exception(PyObject* exception) noexcept {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX < 0x030B0000
    OwnedRef old_type = OwnedRef::steal(std::exchange(
        slot->exc_type,
        OwnedRef::from_borrowed(reinterpret_cast<PyObject*>(Py_TYPE(exception))).release()));
    OwnedRef old_traceback = OwnedRef::steal(std::exchange(
        slot->exc_traceback, OwnedRef::steal(PyException_GetTraceback(exception)).release()));
#endif
    OwnedRef old_value = OwnedRef::steal(
        std::exchange(slot->exc_value, OwnedRef::from_borrowed(exception).release()));
}

// ---- code objects --------------------------------------------------------------------------

// A code object without executable code, there for introspection (argument names and count,
// file, first line). 3.10 has no qualified name on code objects; 3.11 adds it and an
// exception table; 3.12 renames the constructor to the unstable API.
inline OwnedRef new_code_object(int argcount, int kwonly, int nlocals, int flags,
                                PyObject* varnames, PyObject* filename, PyObject* name,
                                PyObject* qualname, int first_line, PyObject* empty_bytes,
                                PyObject* empty_tuple) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    (void)qualname;
    PyCodeObject* code =
        PyCode_New(argcount, kwonly, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple,
                   varnames, empty_tuple, empty_tuple, filename, name, first_line, empty_bytes);
#elif PY_VERSION_HEX < 0x030C0000
    PyCodeObject* code = PyCode_New(argcount, kwonly, nlocals, 0, flags, empty_bytes, empty_tuple,
                                    empty_tuple, varnames, empty_tuple, empty_tuple, filename, name,
                                    qualname, first_line, empty_bytes, empty_bytes);
#else  // 3.12 on, checked on 3.15
    PyCodeObject* code = PyUnstable_Code_New(
        argcount, kwonly, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
        empty_tuple, empty_tuple, filename, name, qualname, first_line, empty_bytes, empty_bytes);
#endif
    return OwnedRef::steal(reinterpret_cast<PyObject*>(code));
}

// ---- type version tags ---------------------------------------------------------------------

// The class's version tag while it is valid, else 0. Up to 3.12 a flag also says that the tag
// is current; from 3.13 that flag is no longer set (3.14's header calls it unused), and a tag
// of 0 is the only invalid one.
inline unsigned int valid_type_version(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else  // checked on 3.15
    return type->tp_version_tag;
#endif
}

// Whether `type` still has `tag`, a tag valid_type_version gave (0, "none", never matches).
// Every change to a class, on every supported version, clears its flag and sets its tag to 0
// in one step (checked on 3.15), so a class with a nonzero tag equal to one it had while valid
// still has that valid tag, and the comparison alone answers.
inline bool type_version_is(PyTypeObject* type, unsigned int tag) noexcept {
    return tag != 0 && type->tp_version_tag == tag;
}

// ---- traceback frames ----------------------------------------------------------------------

// Whether the frame made for one synthetic traceback entry can serve a later one once no
// traceback holds it. 3.10's PyFrame_New links the new frame to the frame running at that
// moment (f_back), so a kept frame would speak of a caller long gone and keep it alive. From
// 3.11 such a frame has no back link, and nothing in it changes when it joins a traceback.
inline constexpr bool kTracebackFramesReusable = PY_VERSION_HEX >= 0x030B0000;  // checked on 3.15

// ---- optional attributes -------------------------------------------------------------------

// obj.name into `result`: 1 found, 0 absent (no error set), -1 with the error set. For the
// generic attribute lookup the interpreter then makes no AttributeError at all, which is most
// of the cost of asking an object for a name it lacks. 3.13 made the call public.
inline int optional_attribute(PyObject* obj, PyObject* name, OwnedRef* result) noexcept {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000  // checked on 3.15
    int rc = PyObject_GetOptionalAttr(obj, name, &found);
#else
    int rc = _PyObject_LookupAttr(obj, name, &found);
#endif
    *result = OwnedRef::steal(found);
    return rc;
}

// ---- dict stores ---------------------------------------------------------------------------

// dict[key] = value with the key's hash already known. 3.13 took the known-hash store out of
// the public headers; a str key caches its hash, so the plain store does not hash again.
inline int dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value,
                               Py_hash_t hash) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else  // checked on 3.15
    (void)hash;
    return PyDict_SetItem(dict, key, value);
#endif
}

// ---- has the module namespace changed? -----------------------------------------------------

// A number that moves whenever the module namespace changes, so that a cached lookup can tell
// it is still current; 0 means "unknown: look it up". Up to 3.11 it is the dict's own version
// tag. 3.12 deprecates that tag, so there a dict watcher counts the changes instead; if the
// interpreter has no watcher left to give, lookups are simply never cached.
namespace namespace_watch {
#if PY_VERSION_HEX >= 0x030C0000  // checked on 3.15
inline uint64_t changes = 1;
inline int watcher = -1;
inline bool watching = false;  // an unwatched namespace must never look unchanged

inline int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++changes;  // runs before the change is made, and runs no Python code
    return 0;
}
#endif
}  // namespace namespace_watch

// Starts following `dict`, the module dict of an exec. Never fails: without a watcher the
// lookups just go uncached.
inline void watch_namespace(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000  // checked on 3.15
    using namespace namespace_watch;
    ++changes;  // whatever was cached belonged to an earlier namespace
    if (watcher < 0) watcher = PyDict_AddWatcher(on_change);
    watching = watcher >= 0 && PyDict_Watch(watcher, dict) == 0;
    if (!watching) PyErr_Clear();
#else
    (void)dict;
#endif
}

inline uint64_t namespace_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000  // checked on 3.15
    (void)dict;
    return namespace_watch::watching ? namespace_watch::changes : 0;
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// ---- module definition ---------------------------------------------------------------------

// From 3.12 the import system asks a multi-phase module whether it can live in several
// interpreters, and refuses on its behalf, before create runs and with a text of its own, the
// ones that the answer rules out. This module lives only in the main interpreter, and its
// create step refuses every other one itself, legacy and isolated alike, with the one text
// the module documents. So the answer is the widest one, an own GIL included: what runs in a
// subinterpreter before that refusal (the init function, which only hands the static
// definition to the interpreter, and the interpreter test at the head of create) touches none
// of the module's state. Before 3.12 the slot does not exist, every subinterpreter shares the
// main GIL and reaches create, and the entry is a second terminator after the real ones.
#if PY_VERSION_HEX >= 0x030C0000  // checked on 3.15
// const, not constexpr: the slot's value is a pointer made from a number.
inline const PyModuleDef_Slot kInterpreterSupportSlot = {Py_mod_multiple_interpreters,
                                                         Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
#else
inline const PyModuleDef_Slot kInterpreterSupportSlot = {0, nullptr};
#endif
