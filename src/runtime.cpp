// Module-global reads, attribute reads, calls, exception matching, the emulated try/except
// and the synthetic traceback entries with their code-object cache.
#include "runtime.hpp"

#include <frameobject.h>

#include <cstring>

// ---- module-global lookup ------------------------------------------------------------------

OwnedRef lookup_builtin(PyObject* name) noexcept {
    OwnedRef value = get_attribute(module_globals().builtins.get(), name);
    if (value) return value;
    clear_attribute_error();
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

OwnedRef get_module_global(Name name, GlobalLookupCache& cache) noexcept {
    PyObject* dict = module_globals().module_dict.get();
    PyObject* key = interned(name);
    // An equal version means the borrowed value (or its absence) is still what a full lookup
    // would find.
    uint64_t version = namespace_version(dict);
    if (version != 0 && version == cache.version) {
        if (cache.value) return OwnedRef::from_borrowed(cache.value);
        return lookup_builtin(key);
    }
    // The version is the one read before the search: a key comparison that changes the dict
    // leaves the cache behind, not ahead.
    PyObject* found = _PyDict_GetItem_KnownHash(dict, key, name_hash(name));
    cache.version = version;
    cache.value = found;
    if (found) return OwnedRef::from_borrowed(found);
    if (PyErr_Occurred()) return {};
    return lookup_builtin(key);  // builtins are never cached
}

OwnedRef get_attribute(PyObject* obj, PyObject* name) noexcept {
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    if (getattro) return OwnedRef::steal(getattro(obj, name));
    return OwnedRef::steal(PyObject_GetAttr(obj, name));
}

// ---- exception matching --------------------------------------------------------------------

static bool is_exception_class(PyObject* obj) noexcept {
    return PyType_Check(obj) && PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(obj),
                                                    Py_TPFLAGS_BASE_EXC_SUBCLASS);
}

static bool class_derives_from(PyTypeObject* type, PyObject* handler) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(mro, i) == handler) return true;
        return false;
    }
    // A class whose resolution order is not set yet: walk its chain of bases.
    for (PyTypeObject* t = type; t; t = t->tp_base)
        if (reinterpret_cast<PyObject*>(t) == handler) return true;
    return handler == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

static bool given_matches(PyObject* type, PyObject* handler) noexcept {
    if (type == handler) return true;
    if (PyTuple_Check(handler)) {
        Py_ssize_t n = PyTuple_GET_SIZE(handler);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (given_matches(type, PyTuple_GET_ITEM(handler, i))) return true;
        return false;
    }
    if (is_exception_class(type) && is_exception_class(handler))
        return class_derives_from(reinterpret_cast<PyTypeObject*>(type), handler);
    return PyErr_GivenExceptionMatches(type, handler) != 0;
}

bool exception_matches(PyObject* handler) noexcept {
    PyObject* type = PyErr_Occurred();  // borrowed from the thread's error indicator
    if (type == handler) return true;
    if (!type) return false;
    return given_matches(type, handler);
}

void clear_attribute_error() noexcept {
    if (exception_matches(PyExc_AttributeError)) PyErr_Clear();
}

// ---- calls ---------------------------------------------------------------------------------

// The interpreter's "NULL result without error" rule, applied to a call we made ourselves.
static OwnedRef checked_result(PyObject* result) noexcept {
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return OwnedRef::steal(result);
}

OwnedRef call_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) return OwnedRef::steal(PyObject_Call(callable, args, kwargs));
    RecursionGuard guard(" while calling a Python object");
    if (!guard.entered()) return {};
    return checked_result(call(callable, args, kwargs));
}

// PyVectorcall_Function, read in place: from 3.12 that is a call into the interpreter.
static vectorcallfunc vectorcall_entry(PyObject* callable) noexcept {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof entry);
    return entry;
}

// `slots[0]` is scratch room in front of the arguments, so that a bound method can put its
// object there instead of copying the arguments (PY_VECTORCALL_ARGUMENTS_OFFSET).
static OwnedRef call_entry(vectorcallfunc entry, PyObject* callable, PyObject** slots,
                           size_t nargs) noexcept {
    RecursionGuard guard(" while calling a Python object");
    if (!guard.entered()) return {};
    return checked_result(
        entry(callable, slots + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

static OwnedRef call_vector(PyObject* callable, PyObject** slots, size_t nargs) noexcept {
    vectorcallfunc entry = vectorcall_entry(callable);
    if (entry) return call_entry(entry, callable, slots, nargs);
    // No fast entry: the same call through an argument tuple.
    OwnedRef args = OwnedRef::steal(PyTuple_New(Py_ssize_t(nargs)));
    if (!args) return {};
    for (size_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(args.get(), i, OwnedRef::from_borrowed(slots[i + 1]).release());
    return call_with_tuple(callable, args.get(), nullptr);
}

OwnedRef call_through(vectorcallfunc entry, PyObject* callable, PyObject* a, PyObject* b) noexcept {
    PyObject* slots[] = {nullptr, a, b};
    return call_entry(entry, callable, slots, 2);
}

OwnedRef call_with_arguments(PyObject* callable, PyObject* a) noexcept {
    PyObject* slots[] = {nullptr, a};
    return call_vector(callable, slots, 1);
}

OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b) noexcept {
    PyObject* slots[] = {nullptr, a, b};
    return call_vector(callable, slots, 2);
}

OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b, PyObject* c) noexcept {
    PyObject* slots[] = {nullptr, a, b, c};
    return call_vector(callable, slots, 3);
}

OwnedRef call_method(PyObject* obj, Name name, PyObject* arg) noexcept {
    RecursionGuard guard(" while calling a Python object");
    if (!guard.entered()) return {};
    PyObject* args[] = {obj, arg};
    return checked_result(PyObject_VectorcallMethod(interned(name), args,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- the exception in flight, moved aside -----------------------------------------------

namespace {

// Takes the exception out of the error indicator; `restore` puts it back, and one that is
// never restored is released with the scope.
struct ParkedError {
    OwnedRef type, value, traceback;
    ParkedError() noexcept {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        type = OwnedRef::steal(t);
        value = OwnedRef::steal(v);
        traceback = OwnedRef::steal(tb);
    }
    void restore() noexcept { PyErr_Restore(type.release(), value.release(), traceback.release()); }
    // A second hold on the same three objects, for putting them back after a call that needs
    // the error in flight.
    ParkedError copy() const noexcept {
        return ParkedError(type.get(), value.get(), traceback.get());
    }

private:
    ParkedError(PyObject* t, PyObject* v, PyObject* tb) noexcept
        : type(OwnedRef::from_borrowed(t)), value(OwnedRef::from_borrowed(v)),
          traceback(OwnedRef::from_borrowed(tb)) {}
};

}  // namespace

// ---- try/except ----------------------------------------------------------------------------

OwnedRef GuardedBlock::catch_at(const TracebackSite& site, int failing_line,
                                int except_line) noexcept {
    // The entry goes on whether or not the exception is caught: either way it left the
    // block at this line. Whatever the block's callees did to the handled exception, the
    // one saved on entry comes back.
    failed_ = true;
    site.fail(failing_line);
    if (!exception_matches(PyExc_Exception)) return {};

    ParkedError caught;
    PyObject* type = caught.type.release();
    PyObject* value = caught.value.release();
    PyObject* traceback = caught.traceback.release();
    PyErr_NormalizeException(&type, &value, &traceback);  // may replace all three
    caught.type = OwnedRef::steal(type);
    caught.value = OwnedRef::steal(value);
    caught.traceback = OwnedRef::steal(traceback);
    if (PyErr_Occurred()) return OwnedRef::steal(site.fail(except_line));
    if (traceback && PyException_SetTraceback(value, traceback) < 0)
        return OwnedRef::steal(site.fail(except_line));
    set_handled_exception(value);  // takes its own reference
    return std::move(caught.value);
}

// ---- traceback entries ---------------------------------------------------------------------

namespace {

// The code objects of the synthetic entries, sorted by line, kept for the life of the
// process. The interpreter takes an entry's line from its code object's first line, so each
// reported line needs a code object of its own. An entry also remembers which function it
// was made for: two functions that report the same line must not share a code object.
//
// Where the version allows (kTracebackFramesReusable), an entry also keeps the frame last made
// for it. Making a frame and freeing it again is most of what a traceback entry costs, and a
// frame that no traceback holds any more (the cache's reference is its only one) is, to the
// next entry, exactly what a new frame for the same code and globals would be.
struct CodeObjectCache {
    struct Entry {
        int line;
        const char* function_name;
        PyObject* code;             // owned
        PyObject* frame;            // owned, or null
        const void* frame_globals;  // the globals `frame` was made with; compared, never read
    };
    static constexpr int kGrowth = 64;
    Entry* entries = nullptr;
    int count = 0;
    int capacity = 0;

    // Index of the first entry whose line is not below `line`.
    int lower_bound(int line) const noexcept {
        int lo = 0, hi = count;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (entries[mid].line < line)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    Entry* find(int line, const char* function_name) const noexcept {
        int i = lower_bound(line);
        if (i < count && entries[i].line == line && entries[i].function_name == function_name)
            return &entries[i];
        return nullptr;
    }

    // Takes over `code`; a cache that cannot grow simply does not keep it.
    void insert(int line, const char* function_name, OwnedRef code) noexcept {
        int i = lower_bound(line);
        if (i < count && entries[i].line == line) {
            // Replaced, and released last: the old code object and its frame.
            OwnedRef old_code = OwnedRef::steal(entries[i].code);
            OwnedRef old_frame = OwnedRef::steal(entries[i].frame);
            entries[i] = Entry{line, function_name, code.release(), nullptr, nullptr};
            return;
        }
        if (count == capacity) {
            void* grown = PyMem_Realloc(entries, sizeof(Entry) * size_t(capacity + kGrowth));
            if (!grown) return;
            entries = static_cast<Entry*>(grown);
            capacity += kGrowth;
        }
        std::memmove(entries + i + 1, entries + i, sizeof(Entry) * size_t(count - i));
        entries[i] = Entry{line, function_name, code.release(), nullptr, nullptr};
        ++count;
    }

    // The kept frame of entry `e`, when no traceback holds it and it was made with `globals`.
    static OwnedRef idle_frame(const Entry* e, PyObject* globals) noexcept {
        if (!kTracebackFramesReusable) return {};
        if (!e || !e->frame || e->frame_globals != globals || Py_REFCNT(e->frame) != 1) return {};
        return OwnedRef::from_borrowed(e->frame);
    }

    // Keeps `frame`, made for the entry's code object, in place of the one kept before.
    void keep_frame(int line, const char* function_name, PyObject* frame,
                    PyObject* globals) noexcept {
        if (!kTracebackFramesReusable) return;
        Entry* e = find(line, function_name);
        if (!e) return;
        OwnedRef previous =
            OwnedRef::steal(std::exchange(e->frame, OwnedRef::from_borrowed(frame).release()));
        e->frame_globals = globals;
    }
};

CodeObjectCache code_object_cache;  // never emptied: its code objects live as long as the process

// A new code object for a traceback entry, cached under its line unless that is 0.
OwnedRef entry_code_object(const char* function_name, int line) noexcept {
    // Making the code object must not see the exception in flight, and its own failure must
    // not replace it: a MemoryError here would turn an interrupt into a catchable Exception.
    ParkedError parked;
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(PyUnicode_AsUTF8(interned(Name::text_source_file)), function_name, line)));
    if (!code) PyErr_Clear();
    parked.restore();
    if (!code) return {};
    if (line != 0) code_object_cache.insert(line, function_name, OwnedRef::from_borrowed(code.get()));
    return code;
}

}  // namespace

void add_traceback_entry(const char* function_name, int line) noexcept {
    // One search serves both the code object and the frame kept beside it.
    const CodeObjectCache::Entry* cached =
        line != 0 ? code_object_cache.find(line, function_name) : nullptr;
    OwnedRef code = cached ? OwnedRef::from_borrowed(cached->code)
                           : entry_code_object(function_name, line);
    if (!code) return;
    PyObject* globals = module_globals().module_dict.get();
    if (!globals) return;
    ParkedError parked;
    OwnedRef frame = CodeObjectCache::idle_frame(cached, globals);
    if (!frame) {
        frame = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
        if (!frame) {
            PyErr_Clear();  // no entry, but the caller's error stands
            parked.restore();
            return;
        }
        if (line != 0) code_object_cache.keep_frame(line, function_name, frame.get(), globals);
    }
    // PyTraceBack_Here needs the error in flight, and when it cannot grow the traceback it
    // chains its MemoryError in front; a second hold on the error puts it back unchanged.
    ParkedError kept = parked.copy();
    parked.restore();
    // A fresh frame has executed nothing, so the interpreter reports the code object's first
    // line for it: the line we asked for.
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        kept.restore();
    }
}
