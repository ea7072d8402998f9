// Which values of a model hold secrets, and masking them in a text. The rule goes by names
// (of fields, of the fields LangChain declares, of the keys of the entries a model keeps) and
// by the places of a URL that carry credentials, never by what a value looks like, so an
// ordinary setting is never masked.
#include "secret_mask.hpp"

#include <cstring>
#include <initializer_list>

namespace {

// How many links from a model the search follows. LangChain stacks its wrappers a few deep
// (a retry around configurable fields around the model, inside a sequence, is three); past
// eight a structure is no longer a model's wrapping, and the walk would only cost.
constexpr int kModelDepth = 8;

// How many containers deep inside one field the search reads. A branch's routes are tuples in
// a list, a gateway's headers a dict inside the model's extra settings: two each. Past eight a
// structure is data rather than settings.
constexpr int kContainerDepth = 8;

// The last word of a field name says what it holds: "openai_api_key", "access_token",
// "client_secret", "db_password", "apiKey". Plurals name collections, "max_tokens" a count,
// "tiktoken_model_name" a name.
const char* const kSecretWords[] = {"key",      "apikey", "token",     "secret",
                                    "password", "passwd", "passphrase"};

bool is_upper(Py_UCS4 c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(Py_UCS4 c) noexcept { return c >= 'a' && c <= 'z'; }

bool names_a_secret(PyObject* name) noexcept {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return false;
    const char* text = static_cast<const char*>(PyUnicode_DATA(name));
    Py_ssize_t end = PyUnicode_GET_LENGTH(name);
    Py_ssize_t start = end;
    // The last word runs back to an underscore or a hyphen ("X-Api-Key"), or to a capital that
    // follows a small letter.
    while (start > 0 && text[start - 1] != '_' && text[start - 1] != '-') {
        --start;
        if (is_upper(Py_UCS4(text[start])) && start > 0 && is_lower(Py_UCS4(text[start - 1])))
            break;
    }
    Py_ssize_t length = end - start;
    for (const char* word : kSecretWords) {
        if (Py_ssize_t(std::strlen(word)) != length) continue;
        bool same = true;
        for (Py_ssize_t i = 0; i < length && same; ++i) {
            char c = text[start + i];
            if (is_upper(Py_UCS4(c))) c = char(c - 'A' + 'a');
            same = c == word[i];
        }
        if (same) return true;
    }
    return false;
}

// A key of a mapping names a credential when it holds one of these, in any case: so do
// "Authorization", "Proxy-Authorization", "X-Api-Key", "x-auth-token", "Set-Cookie",
// "X-Amz-Signature" and "db_password". Such a key's value is masked whatever its own text.
const char* const kCredentialStems[] = {"key",  "token",      "secret",    "password", "passwd",
                                        "auth", "credential", "signature", "cookie"};

int hex_value(Py_UCS4 c) noexcept {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    return c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : -1;
}

// Whether text[start, end), a stretch of a str of that kind, holds a credential stem; read
// percent-decoded when `decoded`, as a URL's parsers read a query parameter's name
// ("%74oken", "api+key").
bool holds_credential_stem(int kind, const void* text, Py_ssize_t start, Py_ssize_t end,
                           bool decoded = false) noexcept {
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, text, i); };
    // The character that starts at `i`, which is moved past it.
    auto next = [&](Py_ssize_t& i) {
        Py_UCS4 c = at(i++);
        if (!decoded) return c;
        if (c == '+') return Py_UCS4(' ');
        if (c == '%' && i + 2 <= end && hex_value(at(i)) >= 0 && hex_value(at(i + 1)) >= 0) {
            c = Py_UCS4(hex_value(at(i)) * 16 + hex_value(at(i + 1)));
            i += 2;
        }
        return c;
    };
    for (const char* stem : kCredentialStems) {
        for (Py_ssize_t from = start; from < end; next(from)) {
            Py_ssize_t i = from;
            const char* rest = stem;
            for (; *rest && i < end; ++rest) {
                Py_UCS4 c = next(i);
                if (is_upper(c)) c += 'a' - 'A';
                if (c != Py_UCS4(*rest)) break;
            }
            if (!*rest) return true;
        }
    }
    return false;
}

bool names_a_credential(PyObject* key) noexcept {
    return PyUnicode_Check(key) && holds_credential_stem(PyUnicode_KIND(key), PyUnicode_DATA(key),
                                                         0, PyUnicode_GET_LENGTH(key));
}

// Equality of two names as str, which runs no code and cannot fail.
bool same_text(PyObject* a, PyObject* b) noexcept {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

// ---- LangChain's classes, known by where LangChain defines them ----------------------------

// The module imports nothing of LangChain to recognise its objects: Runnable and Serializable
// are found in the MRO of the objects' own classes, by name and defining module. Both are
// classes of Python code, so only heap types can be either, and a heap type's own dict is
// tp_dict on every supported version. Reading __module__ from it compares the keys of the
// same hash, and a key that is no str compares by its own __eq__: that code may fail, and may
// reassign the class's bases, which drops its MRO. So the MRO is held while it is walked and
// each read is checked.
enum Kind : int { kRunnable = 1, kSerializable = 2 };

// 1 when `cls` is the class `name` of `module`, 0 when not, -1 with the error set.
int is_class(PyTypeObject* cls, Name name, Name module) noexcept {
    if (!same_text(reinterpret_cast<PyHeapTypeObject*>(cls)->ht_name, interned(name))) return 0;
    OwnedRef defined_in = OwnedRef::from_borrowed(
        PyDict_GetItemWithError(cls->tp_dict, interned(Name::dunder_module)));
    if (!defined_in) return PyErr_Occurred() ? -1 : 0;
    return same_text(defined_in.get(), interned(module));
}

// The kinds of `type` (kRunnable, kSerializable), or -1 with the error set.
int read_kinds(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_mro) return 0;
    OwnedRef mro = OwnedRef::from_borrowed(type->tp_mro);  // holds `type`, its first class
    int kinds = 0;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro.get()); i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) continue;
        int runnable = is_class(cls, Name::Runnable, Name::mod_runnables_base);
        if (runnable < 0) return -1;
        int serializable = is_class(cls, Name::Serializable, Name::mod_serializable);
        if (serializable < 0) return -1;
        kinds |= (runnable ? kRunnable : 0) | (serializable ? kSerializable : 0);
    }
    return kinds;
}

// After an error of the model's: an Exception is dropped, anything else ends the search, and
// so do a MemoryError and a RecursionError. Each says that the interpreter could not do the
// search's own work (an allocation, a call at the depth the runner is built at), which the
// model's code raising it cannot be told from, and a search that cannot finish must end the
// report rather than print it with a secret unmasked.
bool drop_exception() noexcept {
    if (!exception_matches(PyExc_Exception) || exception_matches(PyExc_MemoryError) ||
        exception_matches(PyExc_RecursionError))
        return false;
    PyErr_Clear();
    return true;
}

// After a failed read of a class dict: an Exception is dropped, and the class counts as none
// of LangChain's (0); anything else is kept (-1).
int unknown_class() noexcept { return drop_exception() ? 0 : -1; }

// The kinds of `type`, or -1 with the error set for an error that ends the search.
int langchain_kinds(PyTypeObject* type) noexcept {
    int kinds = read_kinds(type);
    return kinds < 0 ? unknown_class() : kinds;
}

// LangChain's composition classes, those of langchain_core.runnables (bindings, sequences,
// fallbacks, configurable alternatives, message history), hold no credential of their own:
// their fields named like keys name keys of the data that passes through them ("default_key",
// "exception_key", "input_messages_key"), and so do the keys of their dicts (the model fields
// a configurable_fields sets), so for them only a declaration counts. 1, 0, or -1 with the
// error set for an error that ends the search; the caller holds `type`.
int is_composition(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return 0;
    OwnedRef module = OwnedRef::from_borrowed(
        PyDict_GetItemWithError(type->tp_dict, interned(Name::dunder_module)));
    if (!module) return PyErr_Occurred() ? unknown_class() : 0;
    if (!PyUnicode_Check(module.get())) return 0;
    PyObject* package = interned(Name::mod_runnables);
    return PyUnicode_Tailmatch(module.get(), package, 0, PY_SSIZE_T_MAX, -1) == 1;
}

// ---- secrets -------------------------------------------------------------------------------

// Puts `secret` into the list at its place by length, longest first, unless it is there.
bool add_secret(PyObject* secrets, PyObject* secret) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(secret);
    if (length == 0) return true;  // an empty secret reveals nothing, and would match anywhere
    Py_ssize_t place = 0, n = PyList_GET_SIZE(secrets);
    for (; place < n; ++place) {
        PyObject* known = PyList_GET_ITEM(secrets, place);
        Py_ssize_t known_length = PyUnicode_GET_LENGTH(known);
        if (known_length < length) break;
        if (known_length == length && same_text(known, secret)) return true;
    }
    return PyList_Insert(secrets, place, secret) == 0;
}

// Appends to `secrets` those of `more` it lacks, each at its place.
bool add_all(PyObject* secrets, PyObject* more) noexcept {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(more); i < n; ++i)
        if (!add_secret(secrets, PyList_GET_ITEM(more, i))) return false;
    return true;
}

// text[start, end) as a secret.
bool add_secret_slice(PyObject* secrets, PyObject* text, Py_ssize_t start,
                      Py_ssize_t end) noexcept {
    OwnedRef part = OwnedRef::steal(PyUnicode_Substring(text, start, end));
    return part && add_secret(secrets, part.get());
}

// What a repr shows of `value`, a str or bytes, between its quotes, as the type's own `repr`
// makes it (whatever a subclass says: it always has its quotes, and it runs no code of the
// caller's); `prefix` is what comes before the opening quote. A value holding a single quote
// but no double quote is shown between double quotes, with the single one as it is; inside a
// longer text that also holds a double quote (a URL's, a message's) the repr escapes it, so
// that form is added too: the repr of the value with a double quote after it, which it drops.
bool add_shown_forms(PyObject* secrets, PyObject* value, reprfunc repr, Py_ssize_t prefix,
                     PyObject* double_quote) noexcept {
    OwnedRef shown = OwnedRef::steal(repr(value));
    if (!shown) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(shown.get());
    if (!add_secret_slice(secrets, shown.get(), prefix + 1, length - 1)) return false;
    if (PyUnicode_READ_CHAR(shown.get(), prefix) != '"') return true;
    OwnedRef quoted = OwnedRef::steal(PySequence_Concat(value, double_quote));
    if (!quoted) return false;
    shown = OwnedRef::steal(repr(quoted.get()));
    return shown && add_secret_slice(secrets, shown.get(), prefix + 1,
                                     PyUnicode_GET_LENGTH(shown.get()) - 2);
}

// The secret and the text between the quotes of its repr, which is how a model's own repr
// shows it when it escapes some of its characters.
bool add_secret_forms(PyObject* secrets, PyObject* secret) noexcept {
    return add_secret(secrets, secret) && add_shown_forms(secrets, secret, PyUnicode_Type.tp_repr,
                                                          0, interned(Name::text_double_quote));
}

// The text of `value`, bytes or a bytearray, one character per byte: how a client that sends it
// as it is shows it, and the text its URLs are read in.
OwnedRef bytes_text(PyObject* value) noexcept {
    if (PyBytes_Check(value))
        return OwnedRef::steal(
            PyUnicode_DecodeLatin1(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), nullptr));
    return OwnedRef::steal(
        PyUnicode_DecodeLatin1(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value), nullptr));
}

// The secret `value` (bytes or a bytearray, whose `text` is given) in the forms a report may
// show it: a bytes literal's between its quotes, and its text's.
bool add_bytes_forms(PyObject* secrets, PyObject* value, PyObject* text) noexcept {
    OwnedRef bytes = PyBytes_Check(value) ? OwnedRef::from_borrowed(value)
                                          : OwnedRef::steal(PyBytes_FromObject(value));
    OwnedRef double_quote =
        OwnedRef::steal(PyUnicode_AsASCIIString(interned(Name::text_double_quote)));
    return bytes && double_quote &&
           add_shown_forms(secrets, bytes.get(), PyBytes_Type.tp_repr, 1, double_quote.get()) &&
           add_secret_forms(secrets, text);
}

// text[start, end) as a secret, unless it is empty.
bool add_secret_part(PyObject* secrets, PyObject* text, Py_ssize_t start, Py_ssize_t end) noexcept {
    if (start >= end) return true;
    OwnedRef part = OwnedRef::steal(PyUnicode_Substring(text, start, end));
    return part && add_secret_forms(secrets, part.get());
}

// What ends a URL inside a longer text: a space or control character, or a quote.
bool ends_url(Py_UCS4 c) noexcept {
    return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

bool is_scheme_char(Py_UCS4 c) noexcept {
    return is_lower(c) || is_upper(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The credentials of every URL ("scheme://...") in `text`: the password of its userinfo, and
// the values of its query parameters whose names, percent-decoded, hold a credential stem. A
// URL is read as the parsers of the clients that use it read one (urllib's and httpx's: the
// authority runs to the first "/", "?" or "#", its userinfo to its last "@", a query parameter
// to the next "&"), the URL running to the end of the text, so that a quote in a password is
// part of it; and again as a URL inside a longer text, which a space or a quote ends. Each
// reading adds what it finds, as the text stands in the URL, percent-encoded or not, since
// that is what a report shows.
bool add_url_secrets(PyObject* secrets, PyObject* text) noexcept {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    // The first place in [from, to) holding one of `stops`, else `to`.
    auto find = [&](Py_ssize_t from, Py_ssize_t to, const char* stops) {
        while (from < to && !(at(from) < 0x80 && std::strchr(stops, int(at(from))))) ++from;
        return from;
    };
    for (Py_ssize_t colon = 1; colon + 2 < n; ++colon) {
        if (at(colon) != ':' || at(colon + 1) != '/' || at(colon + 2) != '/' ||
            !is_scheme_char(at(colon - 1)))
            continue;
        Py_ssize_t authority = colon + 3, delimited_end = authority;
        while (delimited_end < n && !ends_url(at(delimited_end))) ++delimited_end;
        for (Py_ssize_t end : {n, delimited_end}) {
            Py_ssize_t host_end = find(authority, end, "/?#");
            Py_ssize_t user_end = host_end;  // the userinfo runs to the last '@' of the authority
            while (user_end > authority && at(user_end - 1) != '@') --user_end;
            if (user_end > authority) {
                Py_ssize_t password = find(authority, user_end - 1, ":");
                if (password < user_end - 1 &&
                    !add_secret_part(secrets, text, password + 1, user_end - 1))
                    return false;
            }
            Py_ssize_t query = find(host_end, end, "?#");
            Py_ssize_t query_end = find(query, end, "#");
            for (Py_ssize_t param = query + 1; param < query_end;) {
                Py_ssize_t param_end = find(param, query_end, "&");
                Py_ssize_t equals = find(param, param_end, "=");
                if (equals < param_end && holds_credential_stem(kind, data, param, equals, true) &&
                    !add_secret_part(secrets, text, equals + 1, param_end))
                    return false;
                param = param_end + 1;
            }
        }
        colon = delimited_end;
    }
    return true;
}

// Appends the str keys of `declared`, one class's lc_secrets: a dict, or any other mapping,
// whose keys() runs its code.
bool add_declared_names(PyObject* names, PyObject* declared) noexcept {
    OwnedRef keys;
    if (PyDict_Check(declared)) {
        keys = OwnedRef::steal(PyDict_Keys(declared));
    } else {  // what has no keys() is no mapping, and declares nothing
        OwnedRef method = get_attribute(declared, Name::keys);
        if (!method) {
            clear_attribute_error();
            return !PyErr_Occurred();
        }
        OwnedRef listed = call_with_arguments(method.get());
        if (listed) keys = OwnedRef::steal(PySequence_List(listed.get()));
    }
    if (!keys) return false;
    for (Py_ssize_t k = 0, m = PyList_GET_SIZE(keys.get()); k < m; ++k) {
        PyObject* key = PyList_GET_ITEM(keys.get(), k);
        if (PyUnicode_Check(key) && PyList_Append(names, key) < 0) return false;
    }
    return true;
}

// The field names that LangChain declares secret for `type`, the class of `model` (a
// Serializable): the keys of lc_secrets as each class of its MRO defines it. LangChain's own
// serialisation merges them the same way, so a subclass's declaration adds to its bases'
// instead of hiding them. Null with the error set when a read fails.
OwnedRef declared_secret_names(PyObject* model, PyTypeObject* type) noexcept {
    OwnedRef names = OwnedRef::steal(PyList_New(0));
    if (!names) return {};
    // Held: a property of the class may reassign the class's bases; the caller holds `type`.
    OwnedRef mro = OwnedRef::from_borrowed(type->tp_mro);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro.get()); i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) continue;
        OwnedRef defined = OwnedRef::from_borrowed(
            PyDict_GetItemWithError(cls->tp_dict, interned(Name::lc_secrets)));
        if (!defined) {
            if (PyErr_Occurred()) return {};
            continue;
        }
        descrgetfunc get = Py_TYPE(defined.get())->tp_descr_get;
        OwnedRef declared =
            get ? OwnedRef::steal(get(defined.get(), model, reinterpret_cast<PyObject*>(type)))
                : std::move(defined);
        if (!declared || !add_declared_names(names.get(), declared.get())) return {};
    }
    return names;
}

bool is_declared(PyObject* names, PyObject* field) noexcept {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(names); i < n; ++i)
        if (same_text(PyList_GET_ITEM(names, i), field)) return true;
    return false;
}

// The instance fields of `model` as (name, value) pairs: a snapshot, since revealing a value
// runs Python code, which may change the dict. An object without an instance dict has none.
OwnedRef field_items(PyObject* model) noexcept {
    OwnedRef fields = get_attribute(model, Name::dunder_dict);
    if (!fields) {
        clear_attribute_error();
        if (PyErr_Occurred()) return {};
    }
    if (!fields || !PyDict_Check(fields.get())) return OwnedRef::steal(PyList_New(0));
    return OwnedRef::steal(PyDict_Items(fields.get()));
}

// ---- the search ----------------------------------------------------------------------------

// Breadth first, so that an object reached by several paths is inspected at its nearest
// depth. `seen` maps each object's address to the object: holding it keeps the address from
// being given to another object while the search runs.
struct Search {
    Secrets secrets;
    OwnedRef seen, next;
};

// Two empty lists, or null ones with the error set.
Secrets no_secrets() noexcept {
    return {OwnedRef::steal(PyList_New(0)), OwnedRef::steal(PyList_New(0))};
}

bool made(const Secrets& secrets) noexcept { return secrets.texts && secrets.numbers; }

// Puts `model` on the next level unless it was met before.
bool enqueue(Search& s, PyObject* model) noexcept {
    OwnedRef address = OwnedRef::steal(PyLong_FromVoidPtr(model));
    if (!address) return false;
    int met = PyDict_Contains(s.seen.get(), address.get());
    if (met != 0) return met > 0;
    return PyDict_SetItem(s.seen.get(), address.get(), model) == 0 &&
           PyList_Append(s.next.get(), model) == 0;
}

// The read of one object: the secrets its fields hold and the containers in them, these
// breadth first by depth, so that a container met on several paths is read at its nearest.
// A container is read once as plain settings and at most once more as a credential's value
// (which finds all the plain read does and more); `walked` maps each one's address to it, per
// context, holding it so that the address stays its own. Each list and dict is copied out of
// its storage before it is read, which runs no code of its own: the search's allocations may
// run a collection, and with it finalisers that could change it while it is read.
struct ObjectRead {
    ObjectRead(Search& search, bool follow_objects) noexcept
        : s(search), follows(follow_objects), found(no_secrets()) {}
    Search& s;
    bool follows;         // LangChain objects met are queued for the search
    bool by_name = true;  // fields and entries count by their names, not declarations alone
    bool failed = false;  // an Exception was dropped: the object yields no secret
    Secrets found;        // its secrets
    OwnedRef walked[2];   // per context (plain, a credential's value): address -> container
    OwnedRef next[2];     // the containers of the next depth, per context
};

// Drops an Exception of the object's code, which fails its read; false for any other error.
bool fail_read(ObjectRead& r) noexcept {
    if (!drop_exception()) return false;
    r.failed = true;
    return true;
}

bool is_number(PyObject* value) noexcept {
    return PyLong_CheckExact(value) || PyFloat_CheckExact(value);
}

// A secret that is neither text nor a container, as a report shows it: the text of its repr,
// which is a number's when it is an int or a float (their own repr, which runs no code). None
// and a bool hold no secret, and masking their texts would mask every other one.
bool add_shown_secret(ObjectRead& r, PyObject* value) noexcept {
    if (value == Py_None || PyBool_Check(value)) return true;
    if (is_number(value)) {
        OwnedRef number = OwnedRef::steal(Py_TYPE(value)->tp_repr(value));
        return number && add_secret(r.found.numbers.get(), number.get());
    }
    OwnedRef shown = OwnedRef::steal(PyObject_Repr(value));
    if (!shown) return fail_read(r);
    return add_secret(r.found.texts.get(), shown.get());
}

// A secret of any shape: a str, with its URLs' credentials; bytes or a bytearray, as sent and
// as text; any other value by its repr.
bool add_secret_value(ObjectRead& r, PyObject* value) noexcept {
    if (PyUnicode_Check(value))
        return add_secret_forms(r.found.texts.get(), value) &&
               add_url_secrets(r.found.texts.get(), value);
    if (PyBytes_Check(value) || PyByteArray_Check(value)) {
        OwnedRef text = bytes_text(value);
        return text && add_bytes_forms(r.found.texts.get(), value, text.get()) &&
               add_url_secrets(r.found.texts.get(), text.get());
    }
    return add_shown_secret(r, value);
}

// A secret held in an object: what a secret object (one with get_secret_value(), such as
// pydantic's SecretStr and SecretBytes) reveals, else the object as a report shows it.
bool add_held_secret(ObjectRead& r, PyObject* value) noexcept {
    if (value == Py_None || PyBool_Check(value) || is_number(value))
        return add_shown_secret(r, value);  // no secret object, and asking would cost an error
    OwnedRef reveal = get_attribute(value, Name::get_secret_value);
    if (!reveal) {
        clear_attribute_error();
        return PyErr_Occurred() ? fail_read(r) : add_shown_secret(r, value);
    }
    OwnedRef revealed = call_with_arguments(reveal.get());
    if (!revealed) return fail_read(r);
    return add_secret_value(r, revealed.get());
}

bool is_container(PyObject* value) noexcept {
    return PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) ||
           PyAnySet_Check(value);
}

Py_ssize_t container_size(PyObject* container) noexcept {
    if (PyDict_Check(container)) return PyDict_GET_SIZE(container);
    if (PyAnySet_Check(container)) return PySet_GET_SIZE(container);
    return PyList_Check(container) ? PyList_GET_SIZE(container) : PyTuple_GET_SIZE(container);
}

// Puts `container` on the next depth of the read unless it was read in the same context, or
// as a credential's value.
bool queue_container(ObjectRead& r, PyObject* container, bool secret) noexcept {
    if (container_size(container) == 0) return true;
    OwnedRef address = OwnedRef::steal(PyLong_FromVoidPtr(container));
    if (!address) return false;
    for (int context = secret; context < 2; ++context) {
        int met = r.walked[context] ? PyDict_Contains(r.walked[context].get(), address.get()) : 0;
        if (met != 0) return met > 0;
    }
    if (!r.walked[secret]) r.walked[secret] = OwnedRef::steal(PyDict_New());
    if (!r.next[secret]) r.next[secret] = OwnedRef::steal(PyList_New(0));
    return r.walked[secret] && r.next[secret] &&
           PyDict_SetItem(r.walked[secret].get(), address.get(), container) == 0 &&
           PyList_Append(r.next[secret].get(), container) == 0;
}

// Reads `value`, held at `depth` containers inside a field (0: the field's own value), as a
// secret when `secret`: text (a str, bytes) is masked, and its URLs' credentials in any case;
// a container is queued for the next depth; a LangChain object is queued for the search,
// which finds its secrets by its own fields; any other secret is revealed, or masked as its
// repr shows it.
bool read_value(ObjectRead& r, PyObject* value, bool secret, int depth) noexcept {
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value)) {
        if (r.failed) return true;
        if (secret) return add_secret_value(r, value);
        if (PyUnicode_Check(value)) return add_url_secrets(r.found.texts.get(), value);
        OwnedRef text = bytes_text(value);
        return text && add_url_secrets(r.found.texts.get(), text.get());
    }
    if (is_container(value)) return depth >= kContainerDepth || queue_container(r, value, secret);
    int kinds = langchain_kinds(Py_TYPE(value));
    if (kinds != 0) return kinds > 0 && (!r.follows || enqueue(r.s, value));
    return !secret || r.failed || add_held_secret(r, value);
}

// Reads the items of `container`, at `depth`; a dict's entry is a credential's value when
// its key names one.
bool read_container(ObjectRead& r, PyObject* container, bool secret, int depth) noexcept {
    if (PyDict_Check(container)) {
        OwnedRef items = OwnedRef::steal(PyDict_Items(container));
        if (!items) return false;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            PyObject* key = PyTuple_GET_ITEM(item, 0);
            PyObject* value = PyTuple_GET_ITEM(item, 1);
            // A number is a credential's only under a key whose last word names a secret
            // ("api-key", "access_token"); under one that merely holds a stem it is a count or
            // a limit ("max_input_tokens", "auth_retries").
            bool credential =
                secret ||
                (r.by_name && (is_number(value) ? names_a_secret(key) : names_a_credential(key)));
            if (!read_value(r, value, credential, depth)) return false;
        }
        return true;
    }
    OwnedRef items;
    if (PyList_Check(container)) {
        items = OwnedRef::steal(PyList_GetSlice(container, 0, PY_SSIZE_T_MAX));
    } else if (PyAnySet_Check(container)) {
        // The copy reads the set's table, not its iterator, and the list is made of the copy.
        OwnedRef copy = OwnedRef::steal(PyFrozenSet_New(container));
        if (copy) items = OwnedRef::steal(PySequence_List(copy.get()));
    } else {
        items = OwnedRef::from_borrowed(container);  // a tuple cannot change
    }
    if (!items) return false;
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.get()); i < n; ++i)
        if (!read_value(r, PySequence_Fast_GET_ITEM(items.get(), i), secret, depth)) return false;
    return true;
}

// pydantic keeps the settings a class does not declare (extra="allow") apart from the
// instance dict, and a model's repr shows them among its fields: they are read as fields.
// Any object is asked, as an optional attribute (most lack it, and then no AttributeError is
// made), and one that is no pydantic model may answer the unknown name with an Exception of
// its own (a __getattr__ over a dict raising KeyError): it has none.
bool add_extra_fields(PyObject* model, PyObject* items) noexcept {
    OwnedRef extra;
    int found = optional_attribute(model, interned(Name::dunder_pydantic_extra), &extra);
    if (found < 0) return drop_exception();
    if (found == 0 || !PyDict_Check(extra.get())) return true;
    OwnedRef extra_items = OwnedRef::steal(PyDict_Items(extra.get()));
    if (!extra_items) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(extra_items.get()); i < n; ++i)
        if (PyList_Append(items, PyList_GET_ITEM(extra_items.get(), i)) < 0) return false;
    return true;
}

// Adds the secrets of `model` and, unless the search is at its last level, queues the objects
// it keeps.
bool inspect(Search& s, PyObject* model, bool follows) noexcept {
    // Held: reading the model runs its code, which may reassign its class.
    OwnedRef type_held = OwnedRef::from_borrowed(reinterpret_cast<PyObject*>(Py_TYPE(model)));
    auto* type = reinterpret_cast<PyTypeObject*>(type_held.get());
    OwnedRef items = field_items(model);
    if (!items) return drop_exception();
    ObjectRead r(s, follows);
    OwnedRef declared = OwnedRef::steal(PyList_New(0));
    if (!made(r.found) || !declared) return false;
    int composition = is_composition(type);
    int kinds = composition < 0 ? -1 : langchain_kinds(type);
    if (kinds < 0) return false;
    r.by_name = composition == 0;
    if (kinds & kSerializable) {
        declared = declared_secret_names(model, type);
        if (!declared) {
            if (!fail_read(r)) return false;
            declared = OwnedRef::steal(PyList_New(0));
            if (!declared) return false;
        }
    }
    if (!add_extra_fields(model, items.get())) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        bool secret = (r.by_name && names_a_secret(name)) || is_declared(declared.get(), name);
        if (!read_value(r, PyTuple_GET_ITEM(item, 1), secret, 0)) return false;
    }
    for (int depth = 1; depth <= kContainerDepth && (r.next[0] || r.next[1]); ++depth) {
        OwnedRef level[2] = {std::move(r.next[0]), std::move(r.next[1])};
        for (int context = 0; context < 2; ++context)
            for (Py_ssize_t i = 0, n = level[context] ? PyList_GET_SIZE(level[context].get()) : 0;
                 i < n; ++i)
                if (!read_container(r, PyList_GET_ITEM(level[context].get(), i), context, depth))
                    return false;
    }
    return r.failed || (add_all(s.secrets.texts.get(), r.found.texts.get()) &&
                        add_all(s.secrets.numbers.get(), r.found.numbers.get()));
}

bool is_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }

// Whether text[i], next to a number's text on the side `step` (-1 before it, 1 after it), makes
// it part of a longer number or a word: a letter, a digit or an underscore, or a point with a
// digit beyond it.
bool joins_a_number(PyObject* text, Py_ssize_t i, Py_ssize_t step) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (i < 0 || i >= length) return false;
    Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (c == '.') {
        Py_ssize_t beyond = i + step;
        return beyond >= 0 && beyond < length && is_digit(PyUnicode_READ_CHAR(text, beyond));
    }
    return is_lower(c) || is_upper(c) || is_digit(c) || c == '_';
}

// `text` with each occurrence of `number` that stands alone, not inside a longer number or
// word, replaced by the mask.
OwnedRef mask_number(PyObject* text, PyObject* number) noexcept {
    OwnedRef parts = OwnedRef::steal(PyList_New(0));
    if (!parts) return {};
    Py_ssize_t length = PyUnicode_GET_LENGTH(text), copied = 0;
    for (Py_ssize_t from = 0;;) {
        Py_ssize_t at = PyUnicode_Find(text, number, from, length, 1);
        if (at == -2) return {};
        if (at < 0) break;
        Py_ssize_t end = at + PyUnicode_GET_LENGTH(number);
        from = at + 1;
        if (joins_a_number(text, at - 1, -1) || joins_a_number(text, end, 1)) continue;
        OwnedRef before = OwnedRef::steal(PyUnicode_Substring(text, copied, at));
        if (!before || PyList_Append(parts.get(), before.get()) < 0 ||
            PyList_Append(parts.get(), interned(Name::text_mask)) < 0)
            return {};
        copied = from = end;
    }
    if (copied == 0) return OwnedRef::from_borrowed(text);
    OwnedRef rest = OwnedRef::steal(PyUnicode_Substring(text, copied, length));
    if (!rest || PyList_Append(parts.get(), rest.get()) < 0) return {};
    return OwnedRef::steal(PyUnicode_Join(module_globals().empty_str.get(), parts.get()));
}

}  // namespace

Secrets find_secrets(PyObject* const* models, int count) noexcept {
    Search s{no_secrets(), OwnedRef::steal(PyDict_New()), OwnedRef::steal(PyList_New(0))};
    if (!made(s.secrets) || !s.seen || !s.next) return {};
    for (int i = 0; i < count; ++i)
        if (!enqueue(s, models[i])) return {};
    for (int depth = 0; depth <= kModelDepth && PyList_GET_SIZE(s.next.get()) > 0; ++depth) {
        OwnedRef level = std::move(s.next);
        s.next = OwnedRef::steal(PyList_New(0));
        if (!s.next) return {};
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(level.get()); i < n; ++i)
            if (!inspect(s, PyList_GET_ITEM(level.get(), i), depth < kModelDepth)) return {};
    }
    return std::move(s.secrets);
}

bool has_secrets(const Secrets& secrets) noexcept {
    return PyList_GET_SIZE(secrets.texts.get()) > 0 || PyList_GET_SIZE(secrets.numbers.get()) > 0;
}

OwnedRef mask_secrets(PyObject* text, const Secrets& secrets) noexcept {
    OwnedRef masked = OwnedRef::from_borrowed(text);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(secrets.texts.get()); i < n; ++i) {
        masked = OwnedRef::steal(PyUnicode_Replace(
            masked.get(), PyList_GET_ITEM(secrets.texts.get(), i), interned(Name::text_mask), -1));
        if (!masked) return {};
    }
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(secrets.numbers.get()); i < n; ++i) {
        masked = mask_number(masked.get(), PyList_GET_ITEM(secrets.numbers.get(), i));
        if (!masked) return {};
    }
    return masked;
}
