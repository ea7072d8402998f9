// The callable type of the module's methods: its fields and slots, the attribute table, GC
// and weak references, and the one argument binder behind both call entries.
#include "method_object.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>

// One instance stands for one callable method: a borrowed definition record plus the Python
// objects its attributes expose. Both call entries lead to the record's body with an array holding
// one value per parameter, either the caller's own array or one filled from positionals, keywords
// and defaults. Attribute reads and writes work on the same fields, but binding takes nothing from
// __name__, __defaults__ or __kwdefaults__. The type must be readied before the first instance is
// created, and each owned field must appear in both the traverse and the clear slot.
struct MethodObject {
    // The header has to come first, because the casts between PyObject* and MethodObject* rely on
    // both sharing one address.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Must outlive the object, since each call reads the parameter counts, names, default kinds
    // and body through it.
    const MethodSignature* signature;  // static definition record, not owned
    PyObject* module;
    // Head of the weak reference list, which the interpreter finds through tp_weaklistoffset. It
    // is not an owned reference, so traverse and clear leave it out.
    PyObject* weakreflist;
    PyObject* dict;
    // Null until __name__ is first read or written; the getter then fills it from the signature.
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* stored_default;  // the value of DefaultKind::stored_default
    // Null means not built yet, while Py_None is a stored answer. read_defaults depends on that
    // difference, here and for kwdefaults.
    PyObject* defaults_tuple;
    PyObject* kwdefaults;
    DefaultsBuilder defaults_builder;
    // Null until first read, and null again after None is assigned or the attribute is deleted.
    PyObject* annotations;
    PyObject* is_coroutine;
};

// An unchecked cast: the caller must already know that op is an instance of this type.
static MethodObject* as_method_object(PyObject* op) noexcept {
    return reinterpret_cast<MethodObject*>(op);
}

// ---- argument binding ----------------------------------------------------------------------

namespace {

// Where the keyword arguments of a call come from: the names tuple and value array of a
// vectorcall, or the dict of a tp_call. The binder sees nothing else of the two entries.
class KeywordSource {
  public:
    // Both factories only borrow their pointers, so a source must not outlive the call whose
    // arguments it describes.
    static KeywordSource from_vector(PyObject* kwnames, PyObject* const* values) noexcept {
        KeywordSource k;
        k.kwnames_ = kwnames;
        k.values_ = values;
        return k;
    }
    // A null dict, which tp_call passes when there are no keywords, leaves all three pointers
    // null, and size() then gives 0.
    static KeywordSource from_dict(PyObject* dict) noexcept {
        KeywordSource k;
        k.dict_ = dict;
        return k;
    }

    Py_ssize_t size() const noexcept {
        if (dict_) return PyDict_GET_SIZE(dict_);
        return kwnames_ ? PyTuple_GET_SIZE(kwnames_) : 0;
    }

    // The value given for `name` (borrowed), as a dict lookup by the name's stored hash
    // would find it. False when the lookup raised.
    bool find(PyObject* name, Py_hash_t hash, PyObject** value) const noexcept {
        if (dict_) {
            *value = _PyDict_GetItem_KnownHash(dict_, name, hash);
            // The lookup returns null both for a missing key and for a raised error, so only the
            // error indicator tells them apart.
            return *value || !PyErr_Occurred();
        }
        *value = nullptr;
        for (Py_ssize_t i = 0, n = size(); i < n; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames_, i);
            // Keyword names are usually interned, so identity settles most matches without hashing
            // or comparing.
            if (key != name) {
                Py_hash_t key_hash = PyObject_Hash(key);
                if (key_hash == -1) return false;
                // Comparing hashes before equality follows dict lookup, so a vectorcall and a
                // tp_call accept the same odd keys, such as a str subclass with its own __hash__
                // or __eq__.
                if (key_hash != hash) continue;
                int equal = PyObject_RichCompareBool(key, name, Py_EQ);
                if (equal < 0) return false;
                if (!equal) continue;
            }
            *value = values_[i];
            return true;
        }
        // Not finding the name is no failure: the result is true with *value left null, and the
        // caller decides whether the parameter was required.
        return true;
    }

    // Entry `i` of the iteration; `pos` is the iteration state (start at 0).
    bool next(Py_ssize_t* pos, PyObject** key, PyObject** value) const noexcept {
        // For a dict, pos is PyDict_Next's opaque state; for a vectorcall it is a plain index into
        // the names and values. Callers should only set it to 0 and pass it back.
        if (dict_) return PyDict_Next(dict_, pos, key, value) != 0;
        if (*pos >= size()) return false;
        *key = PyTuple_GET_ITEM(kwnames_, *pos);
        *value = values_[*pos];
        ++*pos;
        return true;
    }

  private:
    PyObject* dict_ = nullptr;
    PyObject* kwnames_ = nullptr;
    PyObject* const* values_ = nullptr;
};

}  // namespace

// The references a call takes to its keyword values, one bit per slot of its value array,
// released when the call ends. A call without keywords sets no bit and releases nothing.
class HeldValues {
  public:
    explicit HeldValues(PyObject** values) noexcept : values_(values) {}
    // A copy would carry the same mask and release each held reference a second time.
    HeldValues(const HeldValues&) = delete;
    HeldValues& operator=(const HeldValues&) = delete;
    ~HeldValues() {
        if (mask_) release();
    }

    // values[i] = value, held by the call; a value held there before is released last.
    void hold(int i, PyObject* value) noexcept {
        // The slot number is a bit position in an unsigned mask, so kMaxParameters may not exceed
        // the number of bits in that type.
        unsigned bit = 1u << i;
        // Only a slot whose bit is set owns its old value; a default or positional value there is
        // borrowed and must not be released. The old reference is dropped on leaving the function,
        // after slot and mask are updated, so a destructor it triggers finds the array consistent.
        OwnedRef previous = (mask_ & bit) ? OwnedRef::steal(values_[i]) : OwnedRef();
        values_[i] = OwnedRef::from_borrowed(value).release();
        mask_ |= bit;
    }

  private:
    void release() noexcept {
        for (int i = 0; i < kMaxParameters; ++i)
            if (mask_ & (1u << i)) OwnedRef::steal(values_[i]).reset();
    }

    PyObject** values_;
    unsigned mask_ = 0;
};

// The method's name as the binding messages print it.
static const char* method_name(const MethodSignature& s) noexcept {
    // The UTF-8 text is cached inside the interned string, so the pointer needs no freeing and
    // stays valid as long as that string lives.
    return PyUnicode_AsUTF8(interned(s.name));
}

// Sets the TypeError and returns false, so that binders can return its result directly. With
// required 1 and maximum 3, 0 given reports at least 1 without the plural s, and 4 given reports
// at most 3 with it.
static bool count_error(const MethodSignature& s, Py_ssize_t given) noexcept {
    const char* wording;
    Py_ssize_t number;
    if (s.required == s.maximum) {
        wording = message::count_exactly;
        number = s.maximum;
    } else if (given < s.required) {
        wording = message::count_at_least;
        number = s.required;
    } else {
        wording = message::count_at_most;
        number = s.maximum;
    }
    PyErr_Format(PyExc_TypeError, message::positional_count, method_name(s), wording, number,
                 number == 1 ? "" : "s", given);
    return false;
}

// Both arguments must be str, as the length macro does not check. Unlike the comparison in
// KeywordSource::find, this one looks at the text alone and calls no overridden __eq__.
static bool same_text(PyObject* a, PyObject* b) noexcept {
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
}

// The general keyword pass: every keyword must name a parameter after the positional ones,
// keyword-only ones included.
static bool parse_keyword_arguments(const MethodSignature& s, const KeywordSource& kw,
                                    HeldValues& held, Py_ssize_t nargs) noexcept {
    // Keyword-only parameters take the slots after the positional ones: with maximum 2 and
    // keyword_only 1, slot 2 can be filled by name only.
    const int total = s.maximum + s.keyword_only;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kw.next(&pos, &key, &value)) {
        int match = -1;
        // The identity pass covers all the candidates before any text is compared, which keeps the
        // usual interned key cheap.
        for (int i = int(nargs); i < total && match < 0; ++i)
            if (key == interned(s.parameters[i])) match = i;
        if (match < 0) {
            // This check has to precede same_text, which needs a str; a dict passed to tp_call can
            // hold keys of other types.
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, message::keywords_not_strings, method_name(s));
                return false;
            }
            for (int i = int(nargs); i < total && match < 0; ++i)
                if (same_text(key, interned(s.parameters[i]))) match = i;
        }
        if (match >= 0) {
            // The pass starts again from the first keyword, so it may meet values that
            // bind_arguments already holds; hold replaces such a reference without leaking it.
            held.hold(match, value);
            continue;
        }
        // The name fits no open slot, so see whether a positional argument already took it. For
        // parameters a and b, a call with one positional and a=2 searches from slot 1, misses,
        // then finds a in slot 0 and reports multiple values.
        for (int i = 0; i < nargs; ++i) {
            PyObject* parameter = interned(s.parameters[i]);
            if (key == parameter || same_text(key, parameter)) {
                PyErr_Format(PyExc_TypeError, message::multiple_values, method_name(s), key);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, message::unexpected_keyword, method_name(s), key);
        return false;
    }
    return true;
}

// Returns a borrowed reference, kept alive by the method object or by the interpreter's
// singletons. A stored default is null until method_object_set_stored_default has run.
static PyObject* default_value(MethodObject* fn, DefaultKind kind) noexcept {
    switch (kind) {
        case DefaultKind::true_object:
            return Py_True;
        case DefaultKind::false_object:
            return Py_False;
        case DefaultKind::stored_default:
            return fn->stored_default;
        case DefaultKind::none_object:
        // A required slot gets None merely as a filler: bind_arguments either replaces it with a
        // keyword value or fails before the body runs.
        case DefaultKind::required:
            break;
    }
    return Py_None;
}

// Fills `values` from the positional arguments, the keywords and the defaults. A value given
// by keyword is held from the moment it is found: a key's __eq__ may run Python code during
// the next lookup.
static bool bind_arguments(MethodObject* fn, PyObject* const* args, Py_ssize_t nargs,
                           const KeywordSource& kw, PyObject** values, HeldValues& held) noexcept {
    const MethodSignature& s = *fn->signature;
    // Counts the keywords not yet matched to a parameter. Reaching zero proves that every one was
    // used, so the general pass can be skipped.
    Py_ssize_t remaining = kw.size();
    // Too few positionals are an error at once only without keywords; otherwise a keyword may
    // still supply a required parameter.
    if (nargs > s.maximum || (remaining == 0 && nargs < s.required)) return count_error(s, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    const int total = s.maximum + s.keyword_only;
    // Defaults go in before any keyword is looked up, so optional slots need no further work when
    // their name is not given.
    for (int i = int(nargs); i < total; ++i) values[i] = default_value(fn, s.defaults[i]);
    if (remaining == 0) return true;

    // With maximum 3, required 1, one positional and keywords for slots 1 and 2, remaining goes
    // from 2 to 1 to 0 and the binding is complete.
    for (int i = int(nargs); i < total; ++i) {
        bool required = i < s.required;
        // Stopping early is allowed only past the required slots; a required one must still be
        // looked up so that its absence is reported.
        if (!required && remaining == 0) break;
        PyObject* found;
        if (!kw.find(interned(s.parameters[i]), name_hash(s.parameters[i]), &found)) return false;
        if (found) {
            held.hold(i, found);
            --remaining;
        } else if (required) {
            // All slots before i are filled, so i is the number given. With two required
            // parameters and only the first passed by keyword, the message says 1 given.
            return count_error(s, i);
        }
    }
    // Keywords left over are unknown, repeat a positional, or are keys the hash lookup could not
    // match. The general pass either binds them by text or raises the precise error.
    return remaining == 0 || parse_keyword_arguments(s, kw, held, nargs);
}

// Every bound value stays alive until the body returns, as a Python frame keeps its
// arguments. Positional values are held by the caller's tuple or argument array for the whole
// call, and defaults by the method object; keyword values may come from a dict that the body's
// callees can empty (a tp_call caller passes its own), so the call holds those itself.
static PyObject* run_bound(MethodObject* fn, PyObject* const* args, Py_ssize_t nargs,
                           const KeywordSource& kw) noexcept {
    PyObject* values[kMaxParameters];
    // Declared after the array it points into, so it is destroyed first, and only once the body's
    // result has been computed.
    HeldValues held(values);
    const MethodSignature& s = *fn->signature;
    // On failure the body never runs, and the keyword values bound so far are released as held
    // goes out of scope.
    if (!bind_arguments(fn, args, nargs, kw, values, held)) return s.site->fail(s.def_line);
    return s.body(fn, values);
}

// ---- call entries --------------------------------------------------------------------------

static PyObject* method_object_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) noexcept {
    MethodObject* fn = as_method_object(self);
    // The macro strips the flag bit that a vectorcall caller may set in the count; the raw value
    // must not be used as a number of arguments.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Every parameter given by position, no keywords: the caller's array is already the
    // bound values, in order, and the caller holds them for the whole call. A method with
    // keyword-only parameters never gets here: their values are not in the caller's array.
    const MethodSignature& s = *fn->signature;
    // With a maximum of 2, two positionals go straight to the body, while one positional goes
    // through run_bound to pick up a default or raise the count error.
    if (!kwnames && s.keyword_only == 0 && nargs == s.maximum) return s.body(fn, args);
    // A vectorcall stores keyword values right after the positionals: with two positionals and one
    // name, its value is args[2].
    return run_bound(fn, args, nargs, KeywordSource::from_vector(kwnames, args + nargs));
}

// Unpacks the tuple into the same pointer and count that a vectorcall delivers, so both entries
// share binding rules and messages.
static PyObject* method_object_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return run_bound(as_method_object(self), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                     KeywordSource::from_dict(kwargs));
}

static PyObject* method_object_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    // Access through the class gives the method object itself; access through an instance gives a
    // bound method that passes the instance as the first positional argument.
    if (!obj || obj == Py_None) return OwnedRef::from_borrowed(self).release();
    return PyMethod_New(self, obj);
}

// ---- creation and lifetime -----------------------------------------------------------------

static PyTypeObject method_object_type;

// method_object_type_ready must have succeeded first, because the allocation reads the instance
// size from the type. A failed allocation returns an empty reference with the error set.
OwnedRef create_method_object(const MethodSignature* signature, PyObject* module_name,
                              PyObject* qualname, PyObject* globals, PyObject* code) noexcept {
    MethodObject* fn = PyObject_GC_New(MethodObject, &method_object_type);
    if (!fn) return {};
    OwnedRef owner = OwnedRef::steal(reinterpret_cast<PyObject*>(fn));
    // The allocator has already set the reference count and type, so clearing starts behind the
    // header. The zeroes make the fields not set below null, which the getters and the clear slot
    // take as absent.
    std::memset(reinterpret_cast<char*>(fn) + sizeof(PyObject), 0,
                sizeof(MethodObject) - sizeof(PyObject));
    fn->vectorcall = method_object_vectorcall;
    fn->signature = signature;
    fn->module = OwnedRef::from_borrowed(module_name).release();
    fn->qualname = OwnedRef::from_borrowed(qualname).release();
    fn->globals = OwnedRef::from_borrowed(globals).release();
    fn->code = OwnedRef::from_borrowed(code).release();
    // Tracking comes last, since from here on the collector may traverse the object and must find
    // each field either valid or null.
    PyObject_GC_Track(fn);
    return owner;
}

// Affects only what __defaults__ reports, not how calls bind. Unlike the Python-level setter it
// neither checks the type nor warns, so the caller must pass a suitable object.
void method_object_set_defaults_tuple(PyObject* op, PyObject* defaults) noexcept {
    // Py_XSETREF stores the new value before releasing the old one, so code run by the old value's
    // destructor never sees a dangling field.
    Py_XSETREF(as_method_object(op)->defaults_tuple, OwnedRef::from_borrowed(defaults).release());
}

void method_object_set_kwdefaults_dict(PyObject* op, PyObject* kwdefaults) noexcept {
    Py_XSETREF(as_method_object(op)->kwdefaults, OwnedRef::from_borrowed(kwdefaults).release());
}

void method_object_set_doc(PyObject* op, PyObject* doc) noexcept {
    Py_XSETREF(as_method_object(op)->doc, OwnedRef::from_borrowed(doc).release());
}

// The result is borrowed; a caller that keeps it beyond the life of the method object must take
// its own reference.
PyObject* method_object_default_value(PyObject* op, DefaultKind kind) noexcept {
    return default_value(as_method_object(op), kind);
}

// Takes over the caller's reference to the value. The builder is not run here but on the first
// read of __defaults__ or __kwdefaults__ that finds its field empty.
void method_object_set_stored_default(PyObject* op, OwnedRef value,
                                      DefaultsBuilder builder) noexcept {
    MethodObject* fn = as_method_object(op);
    Py_XSETREF(fn->stored_default, value.release());
    fn->defaults_builder = builder;
}

PyObject* method_object_stored_default(MethodObject* fn) noexcept { return fn->stored_default; }

// A reference left out here would hide cycles from the collector, for instance the one between the
// globals dict and a method stored in it.
static int method_object_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    MethodObject* fn = as_method_object(self);
    Py_VISIT(fn->module);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->code);
    Py_VISIT(fn->defaults_tuple);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->is_coroutine);
    Py_VISIT(fn->stored_default);
    return 0;
}

// Py_CLEAR sets each field to null before dropping the reference, so re-entrant code sees an empty
// field. Deallocation uses this function too, and running it twice does no harm.
static int method_object_clear(PyObject* self) noexcept {
    MethodObject* fn = as_method_object(self);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->defaults_tuple);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->is_coroutine);
    Py_CLEAR(fn->stored_default);
    return 0;
}

static void method_object_dealloc(PyObject* self) noexcept {
    // Untracking comes first because releasing the fields can run other code and start a
    // collection, which must not traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still intact, as their callbacks can run
    // Python code.
    if (as_method_object(self)->weakreflist) PyObject_ClearWeakRefs(self);
    method_object_clear(self);
    PyObject_GC_Del(self);
}

static PyObject* method_object_repr(PyObject* self) noexcept {
    // Assigning __qualname__ changes the repr and assigning __name__ does not; the binding
    // messages follow neither, as they read the signature.
    return PyUnicode_FromFormat(message::method_repr, as_method_object(self)->qualname, self);
}

static PyObject* method_object_reduce(PyObject* self, PyObject*) noexcept {
    // A string returned from __reduce__ tells pickle to save the object as a global of that name,
    // so unpickling finds the existing method by its qualified name and copies no state.
    return OwnedRef::from_borrowed(as_method_object(self)->qualname).release();
}

// ---- attributes ----------------------------------------------------------------------------

static PyObject* method_object_get_name(PyObject* self, void*) noexcept {
    MethodObject* fn = as_method_object(self);
    // The signature's name is copied into the field once; after that the field alone decides, so
    // an assigned name stays.
    if (!fn->name) fn->name = OwnedRef::from_borrowed(interned(fn->signature->name)).release();
    return OwnedRef::from_borrowed(fn->name).release();
}

static int method_object_set_name(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting an attribute reaches a setter as a null value, so del and a non-string both raise
    // the TypeError and leave the old name in place.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message::name_not_string);
        return -1;
    }
    Py_XSETREF(as_method_object(self)->name, OwnedRef::from_borrowed(value).release());
    return 0;
}

static PyObject* method_object_get_qualname(PyObject* self, void*) noexcept {
    return OwnedRef::from_borrowed(as_method_object(self)->qualname).release();
}

static int method_object_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message::qualname_not_string);
        return -1;
    }
    Py_XSETREF(as_method_object(self)->qualname, OwnedRef::from_borrowed(value).release());
    return 0;
}

static PyObject* method_object_get_doc(PyObject* self, void*) noexcept {
    PyObject* doc = as_method_object(self)->doc;
    return OwnedRef::from_borrowed(doc ? doc : Py_None).release();
}

static int method_object_set_doc(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting the doc stores None rather than null; the getter reports None for both.
    Py_XSETREF(as_method_object(self)->doc,
               OwnedRef::from_borrowed(value ? value : Py_None).release());
    return 0;
}

static PyObject* method_object_get_dict(PyObject* self, void*) noexcept {
    MethodObject* fn = as_method_object(self);
    if (!fn->dict) {
        // Created on demand, in the same field that tp_dictoffset points to, so attributes set on
        // the method and __dict__ share one dict.
        fn->dict = PyDict_New();
        if (!fn->dict) return nullptr;
    }
    return OwnedRef::from_borrowed(fn->dict).release();
}

static int method_object_set_dict(PyObject* self, PyObject* value, void*) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, message::dict_deleted);
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message::dict_not_dict);
        return -1;
    }
    Py_XSETREF(as_method_object(self)->dict, OwnedRef::from_borrowed(value).release());
    return 0;
}

static PyObject* method_object_get_none(PyObject*, void*) noexcept {
    return new_ref(Py_None).release();
}

static PyObject* method_object_get_code(PyObject* self, void*) noexcept {
    PyObject* code = as_method_object(self)->code;
    return OwnedRef::from_borrowed(code ? code : Py_None).release();
}

// The defaults rule: a stored field wins; else the builder fills both fields once.
static PyObject* read_defaults(MethodObject* fn, PyObject* MethodObject::*field) noexcept {
    // Only a null field triggers the builder. Once it has stored None for a method without
    // defaults, later reads return that None without building again.
    if (!(fn->*field) && fn->defaults_builder) {
        OwnedRef pair = OwnedRef::steal(fn->defaults_builder(fn));
        // A failed build leaves both fields as they were, so the next read tries again.
        if (!pair) return nullptr;
        Py_XSETREF(fn->defaults_tuple,
                   OwnedRef::from_borrowed(PyTuple_GET_ITEM(pair.get(), 0)).release());
        Py_XSETREF(fn->kwdefaults,
                   OwnedRef::from_borrowed(PyTuple_GET_ITEM(pair.get(), 1)).release());
    }
    PyObject* value = fn->*field;
    return OwnedRef::from_borrowed(value ? value : Py_None).release();
}

static int write_defaults(MethodObject* fn, PyObject* MethodObject::*field, PyObject* value,
                          bool (*accepts)(PyObject*), const char* type_error,
                          const char* warning) noexcept {
    // Deletion is stored as None, not null; a null field would make the next read run the builder
    // and bring the old defaults back.
    if (!value) value = Py_None;
    if (value != Py_None && !accepts(value)) {
        PyErr_SetString(PyExc_TypeError, type_error);
        return -1;
    }
    // The warning comes before the store: under a filter that turns warnings into errors, the
    // assignment fails and the field keeps its value.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
    Py_XSETREF(fn->*field, OwnedRef::from_borrowed(value).release());
    return 0;
}

// PyTuple_Check and PyDict_Check are macros and have no address, so these functions wrap them for
// the accepts parameter.
static bool is_tuple(PyObject* o) { return PyTuple_Check(o); }
static bool is_dict(PyObject* o) { return PyDict_Check(o); }

static PyObject* method_object_get_defaults(PyObject* self, void*) noexcept {
    // The member pointer selects which of the two fields to return; a build triggered from either
    // getter fills both.
    return read_defaults(as_method_object(self), &MethodObject::defaults_tuple);
}

static int method_object_set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    return write_defaults(as_method_object(self), &MethodObject::defaults_tuple, value, is_tuple,
                          message::defaults_not_tuple, message::defaults_not_used);
}

static PyObject* method_object_get_kwdefaults(PyObject* self, void*) noexcept {
    return read_defaults(as_method_object(self), &MethodObject::kwdefaults);
}

static int method_object_set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    return write_defaults(as_method_object(self), &MethodObject::kwdefaults, value, is_dict,
                          message::kwdefaults_not_dict, message::kwdefaults_not_used);
}

static PyObject* method_object_get_annotations(PyObject* self, void*) noexcept {
    MethodObject* fn = as_method_object(self);
    if (!fn->annotations) {
        // The new dict is kept, so entries a caller adds to the returned object are there on the
        // next read.
        fn->annotations = PyDict_New();
        if (!fn->annotations) return nullptr;
    }
    return OwnedRef::from_borrowed(fn->annotations).release();
}

static int method_object_set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None)
        value = nullptr;  // None and delete clear: the next read makes a fresh dict
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message::annotations_not_dict);
        return -1;
    }
    Py_XSETREF(as_method_object(self)->annotations, OwnedRef::from_borrowed(value).release());
    return 0;
}

static PyObject* method_object_get_is_coroutine(PyObject* self, void*) noexcept {
    MethodObject* fn = as_method_object(self);
    if (!fn->is_coroutine) fn->is_coroutine = new_ref(Py_False).release();  // none of ours is
    return OwnedRef::from_borrowed(fn->is_coroutine).release();
}

// clang-format off
static PyGetSetDef method_object_getset[] = {
    // name              getter                          setter                          doc      closure
    {"__name__",         method_object_get_name,         method_object_set_name,         nullptr, nullptr},
    {"func_name",        method_object_get_name,         method_object_set_name,         nullptr, nullptr},
    {"__qualname__",     method_object_get_qualname,     method_object_set_qualname,     nullptr, nullptr},
    {"__doc__",          method_object_get_doc,          method_object_set_doc,          nullptr, nullptr},
    {"func_doc",         method_object_get_doc,          method_object_set_doc,          nullptr, nullptr},
    {"__dict__",         method_object_get_dict,         method_object_set_dict,         nullptr, nullptr},
    {"func_dict",        method_object_get_dict,         method_object_set_dict,         nullptr, nullptr},
    {"__closure__",      method_object_get_none,         nullptr,                        nullptr, nullptr},
    {"func_closure",     method_object_get_none,         nullptr,                        nullptr, nullptr},
    {"__code__",         method_object_get_code,         nullptr,                        nullptr, nullptr},
    {"func_code",        method_object_get_code,         nullptr,                        nullptr, nullptr},
    {"__defaults__",     method_object_get_defaults,     method_object_set_defaults,     nullptr, nullptr},
    {"func_defaults",    method_object_get_defaults,     method_object_set_defaults,     nullptr, nullptr},
    {"__kwdefaults__",   method_object_get_kwdefaults,   method_object_set_kwdefaults,   nullptr, nullptr},
    {"__annotations__",  method_object_get_annotations,  method_object_set_annotations,  nullptr, nullptr},
    {"_is_coroutine",    method_object_get_is_coroutine, nullptr,                        nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},                                                // sentinel
};

// T_OBJECT members read as None when the field is null. Only __module__ is writable, and it
// accepts an object of any type.
static PyMemberDef method_object_members[] = {
    {"__module__",       T_OBJECT, offsetof(MethodObject, module),  0,        nullptr},
    {"__globals__",      T_OBJECT, offsetof(MethodObject, globals), READONLY, nullptr},
    {"func_globals",     T_OBJECT, offsetof(MethodObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},                                                               // sentinel
};

static PyMethodDef method_object_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(slot_fn(method_object_reduce)), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},                                                            // sentinel
};
// clang-format on

bool method_object_type_ready() noexcept {
    // Becomes true only after PyType_Ready succeeds, so repeated calls are cheap and a failed
    // attempt can be repeated.
    static bool ready = false;
    if (ready) return true;
    PyTypeObject& t = method_object_type;
    t.ob_base.ob_base.ob_refcnt = 1;
    t.ob_base.ob_base.ob_type = &PyType_Type;
    t.tp_name = "quorvalentiscade.function";
    t.tp_basicsize = sizeof(MethodObject);
    t.tp_dealloc = method_object_dealloc;
    // The interpreter reads the function pointer from each instance at this offset, which is why
    // create_method_object has to set the vectorcall field.
    t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    t.tp_repr = method_object_repr;
    t.tp_call = method_object_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // The method descriptor flag lets the interpreter call obj.method(x) by passing obj as the
    // first positional without building a bound method, which must match what tp_descr_get does.
    // Disallowing instantiation keeps Python code from making an object without a signature;
    // subclassing remains possible.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = method_object_traverse;
    t.tp_clear = method_object_clear;
    t.tp_weaklistoffset = offsetof(MethodObject, weakreflist);
    t.tp_methods = method_object_methods;
    t.tp_members = method_object_members;
    t.tp_getset = method_object_getset;
    t.tp_descr_get = method_object_descr_get;
    t.tp_dictoffset = offsetof(MethodObject, dict);
    // All slots and tables must be set before this call, which builds the type's dict from them
    // and fills in inherited slots.
    if (PyType_Ready(&t) < 0) return false;
    ready = true;
    return true;
}
