// The code objects and frames behind the synthetic traceback entries, cached per line.
#include "traceback_entries.hpp"

#include <frameobject.h>

#include <cstring>
#include <utility>

#include "version_shims.hpp"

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
    if (line != 0)
        code_object_cache.insert(line, function_name, OwnedRef::from_borrowed(code.get()));
    return code;
}

}  // namespace

void add_traceback_entry(const char* function_name, int line) noexcept {
    // One search serves both the code object and the frame kept beside it.
    const CodeObjectCache::Entry* cached =
        line != 0 ? code_object_cache.find(line, function_name) : nullptr;
    OwnedRef code =
        cached ? OwnedRef::from_borrowed(cached->code) : entry_code_object(function_name, line);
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
