// The private instance layouts the attribute caches read directly: the shared keys of a
// class, and where an instance keeps its values array, per CPython version. Each layout is
// compiled only for the interpreter whose headers (Include/internal/pycore_dict.h,
// pycore_object.h) and tests confirm it; any other gets the empty layout, and every access
// there goes the generic way. Part of the version seam, beside version_shims.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "version_shims.hpp"

namespace instance_layout {

// The head of a dict keys object, identical from 3.11 to 3.15 (checked on 3.15); the hash
// indices follow it, then the entries. Only the shared keys of a class are ever read here.
struct KeysHead {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;  // 2: split, the shared keys of a class
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;  // entries are only ever appended to shared keys
};
struct KeysEntry {
    PyObject* key;
    PyObject* value;
};
constexpr uint8_t kSplitKeys = 2;

inline const KeysHead* shared_keys_of(PyTypeObject* type) noexcept {
    return reinterpret_cast<const KeysHead*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// The slot of the key equal to `name` in the shared keys, or -1. The interpreter finds a key
// by equality, and the key there need not be the interned name: object.__setattr__ with a
// name built at run time, or from 3.13 an update of a materialised dict, puts in the str it was
// given. Shared keys hold exact str only, never removed, so comparing them runs no code.
inline Py_ssize_t shared_key_index(const KeysHead* keys, PyObject* name) noexcept {
    if (!keys || keys->kind != kSplitKeys) return -1;
    const char* indices = reinterpret_cast<const char*>(keys + 1);
    const KeysEntry* entries =
        reinterpret_cast<const KeysEntry*>(indices + (size_t(1) << keys->log2_index_bytes));
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        PyObject* key = entries[i].key;
        if (key == name ||
            (PyUnicode_GET_LENGTH(key) == length && PyUnicode_Compare(key, name) == 0))
            return i;
    }
    return -1;
}

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000

// 3.11 and 3.12 keep the values array outside the object, behind a prefix: [-1] the size of
// the prefix, [-2] the number of names in insertion order, then the order itself, downward.
struct PrefixedValues {
    static constexpr bool kCompiled = true;
    static constexpr unsigned long kFlags =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_VALID_VERSION_TAG;
    static bool fits(PyTypeObject* type) noexcept { return (type->tp_flags & kFlags) == kFlags; }
    static bool holds(PyObject**, Py_ssize_t) noexcept { return true; }
    static void add_to_insertion_order(PyObject** values, Py_ssize_t index) noexcept {
        uint8_t* size = reinterpret_cast<uint8_t*>(values) - 2;
        int count = *size + 1;
        size[-count] = uint8_t(index);
        *size = uint8_t(count);
    }
};

#endif

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000

// 3.11: a pointer to the values array sits four words before the object (the dict pointer
// three words before); a materialised dict sets it to null.
struct Layout : PrefixedValues {
    static PyObject** values(PyObject* obj) noexcept {
        return *(reinterpret_cast<PyObject***>(obj) - 4);
    }
    static PyObject** values_for_store(PyObject* obj) noexcept { return values(obj); }
};

#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000

// 3.12: one word three before the object holds either the dict or the values pointer less
// one (so tagged with its low bit).
struct Layout : PrefixedValues {
    static PyObject** values(PyObject* obj) noexcept {
        char* word = *(reinterpret_cast<char**>(obj) - 3);
        if (!(reinterpret_cast<uintptr_t>(word) & 1)) return nullptr;
        return reinterpret_cast<PyObject**>(word + 1);
    }
    static PyObject** values_for_store(PyObject* obj) noexcept { return values(obj); }
};

#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x03100000  // checked on 3.15

// 3.13 to 3.15: the values live inline, right after the object header, behind four bytes
// (capacity, names in insertion order, embedded, valid); the insertion order follows the
// last value. From 3.14 they follow tp_basicsize, which is the header alone for the classes
// this layout fits. A materialised dict shares them while they stay valid, so a store also
// needs the dict pointer (three words before the object) to be empty: the dict would miss
// the change. The class no longer keeps Py_TPFLAGS_VALID_VERSION_TAG; a tag of 0 is the
// invalid one.
struct InlineValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
struct Layout {
    static constexpr bool kCompiled = true;
    static constexpr unsigned long kFlags =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES;
    static bool fits(PyTypeObject* type) noexcept {
        return (type->tp_flags & kFlags) == kFlags && type->tp_basicsize == sizeof(PyObject);
    }
    static InlineValues* inline_values(PyObject* obj) noexcept {
        return reinterpret_cast<InlineValues*>(obj + 1);
    }
    static PyObject** values(PyObject* obj) noexcept {
        InlineValues* v = inline_values(obj);
        return v->valid ? v->values : nullptr;
    }
    static PyObject** values_for_store(PyObject* obj) noexcept {
        if (*(reinterpret_cast<PyObject**>(obj) - 3)) return nullptr;
        return values(obj);
    }
    static InlineValues* head(PyObject** values) noexcept {
        return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(values) -
                                               offsetof(InlineValues, values));
    }
    static bool holds(PyObject** values, Py_ssize_t index) noexcept {
        return index < head(values)->capacity;
    }
    static void add_to_insertion_order(PyObject** values, Py_ssize_t index) noexcept {
        InlineValues* v = head(values);
        reinterpret_cast<uint8_t*>(values + v->capacity)[v->size] = uint8_t(index);
        ++v->size;
    }
};

#else

// Any other interpreter: no layout is known, every access is generic.
struct Layout {
    static constexpr bool kCompiled = false;
    static bool fits(PyTypeObject*) noexcept { return false; }
    static PyObject** values(PyObject*) noexcept { return nullptr; }
    static PyObject** values_for_store(PyObject*) noexcept { return nullptr; }
    static bool holds(PyObject**, Py_ssize_t) noexcept { return false; }
    static void add_to_insertion_order(PyObject**, Py_ssize_t) noexcept {}
};

#endif

}  // namespace instance_layout
