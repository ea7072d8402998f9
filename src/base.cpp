// The two classes: DatabaseConnector opens a MySQL database through LangChain's SQLDatabase,
// AgentRunner builds a LangChain SQL agent and forwards questions to it. They use the module
// frame only through its headers; the rows at the end tell namespace.cpp how to make them.
#include "base.hpp"
#include "quiet_notices.hpp"
#include "secret_mask.hpp"

#include "attribute_cache.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

static const TracebackSite connector_init_site{"quorvalentiscade.DatabaseConnector.__init__"};
static const TracebackSite connect_site{"quorvalentiscade.DatabaseConnector.connect"};
static const TracebackSite getdbinstance_site{"quorvalentiscade.DatabaseConnector.getdbinstance"};
static const TracebackSite runner_init_site{"quorvalentiscade.AgentRunner.__init__"};
static const TracebackSite run_site{"quorvalentiscade.AgentRunner.run"};
static const TracebackSite defaults_site{"quorvalentiscade.__defaults__"};

static PyObject* none_result() noexcept { return new_ref(Py_None).release(); }

// Whether the instances of `type` are true without asking: PyObject_IsTrue answers true,
// running no code, for an object whose type defines no truth of its own (no __bool__, no
// __len__). bool and NoneType have one.
static bool type_is_true(PyTypeObject* type) noexcept {
    return !(type->tp_as_number && type->tp_as_number->nb_bool) &&
           !(type->tp_as_mapping && type->tp_as_mapping->mp_length) &&
           !(type->tp_as_sequence && type->tp_as_sequence->sq_length);
}

// The truth of a comparison or an attribute, as PyObject_IsTrue gives it.
static int truth_of(PyObject* value) noexcept {
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    if (type_is_true(Py_TYPE(value))) return 1;
    return PyObject_IsTrue(value);
}

// ---- DatabaseConnector ---------------------------------------------------------------------

enum ConnectorInitLine : int {
    kConnectorInitDef = 17,
    kSetFirstCredential = 18,  // db_user, then one line per credential up to 21
    kSetDb = 22,
    kSetStatus = 23,
};

static const Name kCredentials[] = {Name::db_user, Name::db_password, Name::db_host, Name::db_name};

// Each attribute read or write in a body has a cache of its own, as each line of the class
// has its own place in the interpreter's caches.
struct ConnectorInitSites {
    InstanceAttributeSite credentials[4], db, connection_status;
};

static PyObject* connector_init(MethodObject*, PyObject* const* values) noexcept {
    static ConnectorInitSites at;
    const TracebackSite& site = connector_init_site;
    PyObject* self = values[0];
    for (int i = 0; i < 4; ++i)
        if (!at.credentials[i].set(self, kCredentials[i], values[i + 1]))
            return site.fail(kSetFirstCredential + i);
    if (!at.db.set(self, Name::db, Py_None)) return site.fail(kSetDb);
    // connection_status is set only once both items are in the dict.
    OwnedRef status = OwnedRef::steal(PyDict_New());
    if (!status ||
        dict_set_known_hash(status.get(), interned(Name::connected), Py_False,
                            name_hash(Name::connected)) < 0 ||
        dict_set_known_hash(status.get(), interned(Name::message), Py_None,
                            name_hash(Name::message)) < 0 ||
        !at.connection_status.set(self, Name::connection_status, status.get()))
        return site.fail(kSetStatus);
    return none_result();
}

// The places in connect and getdbinstance that read or write an attribute of self; each of
// the two methods keeps its own.
struct OpeningSites {
    InstanceAttributeSite check[4], missing_message, missing_return, texts[4], db,
        connected, success_message, handler_message, answer;
};

// The truth of None == value. For None itself and for the exact built-in types whose
// comparison with None never reaches Python code (str, int, bool, float: None's equality
// and theirs both decline, so identity decides), the answer is known without the call;
// anything else goes through the rich comparison, so a credential's own __eq__ answers the
// reflected comparison.
static int equals_none(PyObject* value) noexcept {
    if (value == Py_None) return 1;
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
        type == &PyFloat_Type)
        return 0;
    OwnedRef equal = OwnedRef::steal(PyObject_RichCompare(Py_None, value, Py_EQ));
    if (!equal) return -1;
    return truth_of(equal.get());
}

// 1 when a credential compares equal to None, 0 when all four are present, -1 on error.
// The check stops at the first missing credential and reads no further attribute.
static int credentials_missing(PyObject* self, OpeningSites& at) noexcept {
    for (int i = 0; i < 4; ++i) {
        OwnedRef value = at.check[i].get(self, kCredentials[i]);
        if (!value) return -1;
        int missing = equals_none(value.get());
        if (missing != 0) return missing;
    }
    return 0;
}

// connection_status[key] = value, on whatever object the attribute holds now.
static bool set_status_item(PyObject* self, InstanceAttributeSite& status_site, Name key,
                            PyObject* value) noexcept {
    OwnedRef status = status_site.get(self, Name::connection_status);
    if (!status) return false;
    if (PyDict_CheckExact(status.get()))
        return dict_set_known_hash(status.get(), interned(key), value, name_hash(key)) == 0;
    return PyObject_SetItem(status.get(), interned(key), value) == 0;
}

// The text of a credential, as format(value, "") gives it.
static OwnedRef credential_text(PyObject* self, InstanceAttributeSite& site,
                                Name credential) noexcept {
    OwnedRef value = site.get(self, credential);
    if (!value) return {};
    PyObject* v = value.get();
    if (PyUnicode_CheckExact(v)) return value;
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v))
        return OwnedRef::steal(Py_TYPE(v)->tp_repr(v));
    return OwnedRef::steal(PyObject_Format(v, module_globals().empty_str.get()));
}

// Bytes of a URI user or password that go in as they are; every other byte of the UTF-8
// form becomes %XX, which SQLAlchemy decodes back. Without it an '@' in a password would
// send the rest of the password to the server as the host name.
static constexpr bool is_unreserved(Py_UCS4 c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

namespace {

// Calls `f` with the str's storage seen as an array of its own character width, so that the
// loops over it are compiled once per width instead of asking the width at each character.
template <typename Text, typename F>
decltype(auto) with_characters(PyObject* text, F&& f) noexcept {
    Text* data = static_cast<Text*>(PyUnicode_DATA(text));
    using Byte = std::conditional_t<std::is_const_v<Text>, const Py_UCS1, Py_UCS1>;
    using Pair = std::conditional_t<std::is_const_v<Text>, const Py_UCS2, Py_UCS2>;
    using Quad = std::conditional_t<std::is_const_v<Text>, const Py_UCS4, Py_UCS4>;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return f(reinterpret_cast<Byte*>(data));
        case PyUnicode_2BYTE_KIND: return f(reinterpret_cast<Pair*>(data));
        default: return f(reinterpret_cast<Quad*>(data));
    }
}

// The UTF-8 codec's own error for a text it cannot encode (a lone surrogate).
void utf8_encoding_error(PyObject* text) noexcept {
    OwnedRef refused = OwnedRef::steal(PyUnicode_AsUTF8String(text));
    if (refused) PyErr_SetString(PyExc_SystemError, "a text with a surrogate was encoded");
}

// Characters of `from` into `to`, which is at least as wide (the join picked the width from
// the widest piece).
template <typename To, typename From>
To* copy_characters(To* to, const From* from, Py_ssize_t length) noexcept {
    if constexpr (sizeof(To) == sizeof(From)) {
        std::memcpy(to, from, size_t(length) * sizeof(To));
        return to + length;
    } else {
        for (Py_ssize_t i = 0; i < length; ++i) *to++ = static_cast<To>(from[i]);
        return to;
    }
}

// The percent-encoded UTF-8 bytes of `from`.
template <typename To, typename From>
To* copy_encoded(To* to, const From* from, Py_ssize_t length) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    auto escape = [&to](unsigned int byte) {
        *to++ = '%';
        *to++ = static_cast<To>(kHex[byte >> 4]);
        *to++ = static_cast<To>(kHex[byte & 15]);
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = from[i];
        if (c < 0x80) {
            if (is_unreserved(c))
                *to++ = static_cast<To>(c);
            else
                escape(c);
        } else if (c < 0x800) {
            escape(0xC0 | (c >> 6));
            escape(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            escape(0xE0 | (c >> 12));
            escape(0x80 | ((c >> 6) & 0x3F));
            escape(0x80 | (c & 0x3F));
        } else {
            escape(0xF0 | (c >> 18));
            escape(0x80 | ((c >> 12) & 0x3F));
            escape(0x80 | ((c >> 6) & 0x3F));
            escape(0x80 | (c & 0x3F));
        }
    }
    return to;
}

// How many characters the percent-encoded UTF-8 form of `text` takes: -1 for a text that
// has no UTF-8 form (a lone surrogate). The bytes are made from the str's own storage as they
// are written, so nothing is allocated for them, and the str gains no UTF-8 copy
// (PyUnicode_AsUTF8AndSize would cache one inside it for its lifetime: a copy of the password,
// kept by the caller's object).
Py_ssize_t encoded_length(PyObject* text) noexcept {
    Py_ssize_t characters = PyUnicode_GET_LENGTH(text);
    return with_characters<const void>(text, [characters](const auto* from) {
        Py_ssize_t bytes = 0;
        for (Py_ssize_t i = 0; i < characters; ++i) {
            Py_UCS4 c = from[i];
            if (c < 0x80)
                bytes += is_unreserved(c) ? 1 : 3;
            else if (Py_UNICODE_IS_SURROGATE(c))
                return Py_ssize_t(-1);
            else
                bytes += 3 * (c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
        }
        return bytes;
    });
}

template <typename To, size_t N>
To* copy_literal(To* to, const char (&text)[N]) noexcept {
    for (size_t i = 0; i + 1 < N; ++i) *to++ = static_cast<To>(text[i]);
    return to;
}

template <typename To>
To* copy_text(To* to, PyObject* text, bool encode) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return with_characters<const void>(text, [to, length, encode](const auto* from) {
        return encode ? copy_encoded(to, from, length) : copy_characters(to, from, length);
    });
}

}  // namespace

// Whether `text` holds `a` or `b`, in one pass over its storage (a checked search call per
// character costs more than the scan of a host name).
static bool contains_either(PyObject* text, Py_UCS4 a, Py_UCS4 b) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return with_characters<const void>(text, [n, a, b](const auto* from) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (from[i] == a || from[i] == b) return true;
        return false;
    });
}

// "mysql+pymysql://" user ":" password "@" host "/" name, in one allocation. A host with '/'
// or '?', or a database name with '?', would let the text change what the URI opens (a
// query part becomes driver connect arguments), so they are refused.
static OwnedRef join_uri(PyObject* user, PyObject* password, PyObject* host,
                         PyObject* name) noexcept {
    if (contains_either(host, '/', '?')) {
        PyErr_SetString(PyExc_ValueError, "database host must not contain '/' or '?'");
        return {};
    }
    if (contains_either(name, '?', '?')) {
        PyErr_SetString(PyExc_ValueError, "database name must not contain '?'");
        return {};
    }
    static const char kScheme[] = "mysql+pymysql://";
    Py_ssize_t user_length = encoded_length(user);
    if (user_length < 0) {
        utf8_encoding_error(user);
        return {};
    }
    Py_ssize_t password_length = encoded_length(password);
    if (password_length < 0) {
        utf8_encoding_error(password);
        return {};
    }
    // Each length is bounded by the memory its str occupies (an encoded character takes at
    // most 12 for 4 bytes of storage), so the sum cannot wrap; only a str's limit is checked.
    size_t total = sizeof(kScheme) - 1 + size_t(user_length) + 1 + size_t(password_length) + 1 +
                   size_t(PyUnicode_GET_LENGTH(host)) + 1 + size_t(PyUnicode_GET_LENGTH(name));
    if (total > size_t(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
        return {};
    }
    Py_UCS4 max_char = std::max({Py_UCS4(127), PyUnicode_MAX_CHAR_VALUE(host),
                                 PyUnicode_MAX_CHAR_VALUE(name)});
    OwnedRef uri = OwnedRef::steal(PyUnicode_New(Py_ssize_t(total), max_char));
    if (!uri) return {};
    with_characters<void>(uri.get(), [&](auto* to) {
        to = copy_literal(to, kScheme);
        to = copy_text(to, user, true);
        *to++ = ':';
        to = copy_text(to, password, true);
        *to++ = '@';
        to = copy_text(to, host, false);
        *to++ = '/';
        copy_text(to, name, false);
    });
    return uri;
}

// self.db = SQLDatabase.from_uri(uri); the credentials are read afresh, each read and
// converted before the next.
static bool open_database(PyObject* self, GlobalLookupCache& cache, OpeningSites& at) noexcept {
    OwnedRef database_class = get_module_global(Name::SQLDatabase, cache);
    if (!database_class) return false;
    OwnedRef from_uri = get_attribute(database_class.get(), Name::from_uri);
    if (!from_uri) return false;
    OwnedRef texts[4];
    for (int i = 0; i < 4; ++i) {
        texts[i] = credential_text(self, at.texts[i], kCredentials[i]);
        if (!texts[i]) return false;
    }
    OwnedRef uri = join_uri(texts[0].get(), texts[1].get(), texts[2].get(), texts[3].get());
    if (!uri) return false;
    OwnedRef db = call_with_arguments(from_uri.get(), uri.get());
    return db && at.db.set(self, Name::db, db.get());
}

// connect and getdbinstance share their shape; this is what differs between them.
struct OpeningMethod {
    const TracebackSite& site;
    int check, missing_message, missing_return, open, connected, success_message, except,
        handler, result;  // source lines
    bool records_success;  // connect also sets `connected` and "Connection successful"
    Name answer;           // the attribute returned after opening, or after a caught failure
};
static const OpeningMethod kConnect = {connect_site, 26, 27, 28, 31, 32, 33, 37, 38, 40,
                                       true, Name::connection_status};
static const OpeningMethod kGetdbinstance = {getdbinstance_site, 43, 44, 45, 48, 0, 0, 50, 51,
                                             53, false, Name::db};

// try: open (and, for connect, record success) / except Exception as e: record str(e).
// False when an exception left the statement.
static bool guarded_open(PyObject* self, GlobalLookupCache& cache, const OpeningMethod& m,
                         OpeningSites& at) noexcept {
    GuardedBlock guard;
    int failed = 0;
    if (!open_database(self, cache, at))
        failed = m.open;
    else if (m.records_success && !set_status_item(self, at.connected, Name::connected, Py_True))
        failed = m.connected;
    else if (m.records_success && !set_status_item(self, at.success_message, Name::message,
                                                   interned(Name::text_connection_ok)))
        failed = m.success_message;
    if (!failed) return true;
    OwnedRef e = guard.catch_at(m.site, failed, m.except);
    if (!e) return false;
    OwnedRef text = OwnedRef::steal(PyObject_Str(e.get()));
    if (!text || !set_status_item(self, at.handler_message, Name::message, text.get())) {
        m.site.fail(m.handler);
        return false;
    }
    return true;
}

// The credential check, then either the missing-credential record or the guarded opening.
static PyObject* check_and_open(PyObject* self, GlobalLookupCache& cache, const OpeningMethod& m,
                                OpeningSites& at) noexcept {
    int missing = credentials_missing(self, at);
    if (missing < 0) return m.site.fail(m.check);
    if (missing) {
        if (!set_status_item(self, at.missing_message, Name::message,
                             interned(Name::text_credentials_missing)))
            return m.site.fail(m.missing_message);
        OwnedRef status = at.missing_return.get(self, Name::connection_status);
        if (!status) return m.site.fail(m.missing_return);
        return status.release();
    }
    if (!guarded_open(self, cache, m, at)) return nullptr;
    OwnedRef answer = at.answer.get(self, m.answer);
    if (!answer) return m.site.fail(m.result);
    return answer.release();
}

static PyObject* connector_connect(MethodObject*, PyObject* const* values) noexcept {
    static GlobalLookupCache sql_database;  // each method keeps its own
    static OpeningSites at;
    return check_and_open(values[0], sql_database, kConnect, at);
}

static PyObject* connector_getdbinstance(MethodObject*, PyObject* const* values) noexcept {
    static GlobalLookupCache sql_database;
    static OpeningSites at;
    return check_and_open(values[0], sql_database, kGetdbinstance, at);
}

// ---- AgentRunner ---------------------------------------------------------------------------

enum RunnerInitLine : int {
    kRunnerInitDef = 56,
    kAgentTypeDefault = 57,
    kSetFirstArgument = 58,  // llm, toolkit, verbose, agent_type: lines 58 to 61
    kSetAgentRunner = 62,
    kSetError = 63,
    kCreateAgent = 67,
    kFirstKeyword = 68,      // reading llm ... agent_type: lines 68 to 71
    kNoneTest = 75,
    kPrintAgent = 76,
    kPrintInitError = 78,
    kExcept = 79,
    kStoreError = 80,
    kPrintError = 81,
};

enum RunLine : int { kRunDef = 83, kTruthTest = 84, kCallAgent = 85, kPrintNotInitialized = 87 };

static const Name kAgentSettings[] = {Name::llm, Name::toolkit, Name::verbose, Name::agent_type};

static bool print_arguments(PyObject* args) noexcept {
    return bool(call_with_tuple(module_globals().builtin_print.get(), args, nullptr));
}

static bool print_pair(Name text, PyObject* obj) noexcept {
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(2, interned(text), obj));
    return args && print_arguments(args.get());
}

// The places in AgentRunner.__init__ that read or write an attribute of self.
struct RunnerInitSites {
    InstanceAttributeSite settings[4], agent_runner, error, keywords[4], created, none_test,
        reported, caught_error;
};

// A model the body holds: the value it entered as the keyword `name` for create_sql_agent,
// else the constructor's own argument. The keywords have interned str keys, so the lookup
// runs no code and cannot fail.
static OwnedRef held_model(PyObject* keywords, Name name, PyObject* argument) noexcept {
    PyObject* entered = keywords ? PyDict_GetItemWithError(keywords, interned(name)) : nullptr;
    return OwnedRef::from_borrowed(entered ? entered : argument);
}

// print(text, obj) for a report that may echo the models' settings: when they hold secrets,
// print gets obj's string form with each of them masked instead of obj itself. The models
// are the ones the body holds (held_model), so the report reads nothing of the runner and
// fails nowhere the body did not. Nothing is printed until the secrets are known, so an
// error that ends the search (an interrupt) ends this step at its line and never lets one
// through; with no secret to mask, the call is the plain one.
static bool print_masked_pair(PyObject* keywords, PyObject* const* values, Name text,
                              PyObject* obj) noexcept {
    OwnedRef llm = held_model(keywords, Name::llm, values[1]);
    OwnedRef toolkit = held_model(keywords, Name::toolkit, values[2]);
    PyObject* models[] = {llm.get(), toolkit.get()};
    OwnedRef secrets = find_secrets(models, 2);
    if (!secrets) return false;
    if (PyList_GET_SIZE(secrets.get()) == 0) return print_pair(text, obj);
    OwnedRef shown = OwnedRef::steal(PyObject_Str(obj));
    if (!shown) return false;
    OwnedRef masked = mask_secrets(shown.get(), secrets.get());
    return masked && print_pair(text, masked.get());
}

// The body of the guarded block of __init__: 0, or the line of the failing step. `keywords`
// is left holding the keyword set as far as it was built.
static int build_agent(PyObject* const* values, RunnerInitSites& at, OwnedRef& keywords) noexcept {
    static GlobalLookupCache create_sql_agent;
    PyObject* self = values[0];
    OwnedRef create = get_module_global(Name::create_sql_agent, create_sql_agent);
    if (!create) return kCreateAgent;
    // The keywords are read back from the attributes, so a subclass's properties take part.
    keywords = OwnedRef::steal(PyDict_New());
    if (!keywords) return kFirstKeyword;
    for (int i = 0; i < 4; ++i) {
        OwnedRef value = at.keywords[i].get(self, kAgentSettings[i]);
        if (!value) return kFirstKeyword + i;
        if (dict_set_known_hash(keywords.get(), interned(kAgentSettings[i]), value.get(),
                                name_hash(kAgentSettings[i])) < 0)
            return kFirstKeyword;
    }
    OwnedRef agent =
        call_with_tuple(create.get(), module_globals().empty_tuple.get(), keywords.get());
    if (!agent || !at.created.set(self, Name::agent_runner, agent.get())) return kCreateAgent;
    agent.reset();

    OwnedRef current = at.none_test.get(self, Name::agent_runner);
    if (!current) return kNoneTest;
    if (current.get() == Py_None) {  // identity, not truth: a false agent is still reported
        if (!print_arguments(constant(Constant::init_error_args))) return kPrintInitError;
        return 0;
    }
    current = at.reported.get(self, Name::agent_runner);
    if (!current ||
        !print_masked_pair(keywords.get(), values, Name::text_agent_instance, current.get()))
        return kPrintAgent;
    return 0;
}

static PyObject* runner_init(MethodObject*, PyObject* const* values) noexcept {
    static RunnerInitSites at;
    const TracebackSite& site = runner_init_site;
    PyObject* self = values[0];
    for (int i = 0; i < 4; ++i)
        if (!at.settings[i].set(self, kAgentSettings[i], values[i + 1]))
            return site.fail(kSetFirstArgument + i);
    if (!at.agent_runner.set(self, Name::agent_runner, Py_None)) return site.fail(kSetAgentRunner);
    if (!at.error.set(self, Name::error, Py_None)) return site.fail(kSetError);

    GuardedBlock guard;
    OwnedRef keywords;
    int failed = build_agent(values, at, keywords);
    if (!failed) return none_result();
    OwnedRef e = guard.catch_at(site, failed, kExcept);
    if (!e) return nullptr;
    if (!at.caught_error.set(self, Name::error, e.get())) return site.fail(kStoreError);
    if (!print_masked_pair(keywords.get(), values, Name::text_error_occurred, e.get()))
        return site.fail(kPrintError);
    return none_result();
}

// Each read of agent_runner in run() has its cache, as in the Python it stands for; the
// agent's `run` is looked up through its own.
struct RunSites {
    InstanceAttributeSite truth_test, called;
    MethodSite agent_run;
    // The version of an agent class whose instances are true without asking and whose `run`
    // cannot give LangChain's notice: both hold while the class keeps that version.
    unsigned int settled_agent_class = 0;
};
static RunSites run_sites;

// run() as written: test the agent's truth, read it again and ask it. Flattened as the short
// way is: where no instance layout is compiled in (3.10) every call goes this way.
[[gnu::noinline, gnu::flatten]] static PyObject* run_as_written(PyObject* self, PyObject* query) noexcept {
    RunSites& at = run_sites;
    const TracebackSite& site = run_site;
    OwnedRef agent = at.truth_test.get(self, Name::agent_runner);
    if (!agent) return site.fail(kTruthTest);
    int usable = truth_of(agent.get());
    if (usable < 0) return site.fail(kTruthTest);
    if (!usable) {
        if (!print_arguments(constant(Constant::not_initialized_args)))
            return site.fail(kPrintNotInitialized);
        return none_result();
    }
    agent = at.called.get(self, Name::agent_runner);
    if (!agent) return site.fail(kCallAgent);
    QuietNotice quiet;
    if (!quiet_chain_run_while_due(quiet, agent.get())) return site.fail(kCallAgent);
    OwnedRef answer = at.agent_run.call(agent.get(), Name::run, query);
    if (!answer) return site.fail(kCallAgent);
    return answer.release();
}

// Whether `agent`'s class is one whose instances can go straight to their `run`; remembers it
// when it is.
static bool settled_agent(RunSites& at, PyObject* agent) noexcept {
    PyTypeObject* type = Py_TYPE(agent);
    if (!type_is_true(type) || !chain_run_notice_settled(agent)) return false;
    at.settled_agent_class = valid_type_version(type);
    return true;
}

// The usual call goes straight to the agent: when its truth needs no code, nothing can change
// agent_runner between the two reads, so the first read answers both, and when LangChain's
// notice cannot be due the quiet scope is not needed. Everything else goes as written.
// Flattened, so that the short way is one function; the ways out of it (run() as written, the
// method site's general call, a failure's traceback entry) stay out of line.
[[gnu::flatten]] static PyObject* runner_run(MethodObject*, PyObject* const* values) noexcept {
    RunSites& at = run_sites;
    PyObject* self = values[0];
    PyObject* query = values[1];
    PyObject* agent = at.truth_test.peek(self);
    if (!agent) return run_as_written(self, query);
    unsigned int version = Py_TYPE(agent)->tp_version_tag;
    if ((version == 0 || version != at.settled_agent_class) && !settled_agent(at, agent))
        return run_as_written(self, query);
    OwnedRef answer = at.agent_run.call(agent, Name::run, query);
    if (!answer) return run_site.fail(kCallAgent);
    return answer.release();
}

// The default of agent_type, evaluated once when the class is made.
static OwnedRef agent_type_default() noexcept {
    static GlobalLookupCache agent_type;
    OwnedRef type = get_module_global(Name::AgentType, agent_type);
    if (!type) return {};
    return get_attribute(type.get(), Name::ZERO_SHOT_REACT_DESCRIPTION);
}

// (True, the stored default) and no keyword defaults, for __defaults__ / __kwdefaults__.
static PyObject* runner_init_defaults(MethodObject* fn) noexcept {
    OwnedRef defaults =
        OwnedRef::steal(PyTuple_Pack(2, Py_True, method_object_stored_default(fn, 0)));
    if (!defaults) return defaults_site.fail(kRunnerInitDef);
    OwnedRef pair = OwnedRef::steal(PyTuple_Pack(2, defaults.get(), Py_None));
    if (!pair) return defaults_site.fail(kRunnerInitDef);
    return pair.release();
}

// ---- the rows namespace.cpp makes the classes from -----------------------------------------

using DK = DefaultKind;

static const Name kConnectorInitParameters[] = {Name::self, Name::db_user, Name::db_password,
                                                Name::db_host, Name::db_name};
static const DK kConnectorInitDefaults[] = {DK::required, DK::none_object, DK::none_object,
                                            DK::none_object, DK::none_object};
static const Name kSelfParameter[] = {Name::self};
static const Name kConnectorMethodLocals[] = {Name::self, Name::e};
static const DK kSelfDefaults[] = {DK::required};
static const Name kRunnerInitLocals[] = {Name::self,    Name::llm,        Name::toolkit,
                                         Name::verbose, Name::agent_type, Name::e};
static const DK kRunnerInitDefaults[] = {DK::required, DK::required, DK::required,
                                         DK::true_object, DK::stored_slot_0};
static const Name kRunLocals[] = {Name::self, Name::query};
static const DK kRunDefaults[] = {DK::required, DK::required};

static const MethodSignature kConnectorInitSignature = {
    Name::dunder_init, kConnectorInitParameters, 1, 5, kConnectorInitDefaults,
    kConnectorInitDef, &connector_init_site, connector_init};
static const MethodSignature kConnectSignature = {
    Name::connect, kSelfParameter, 1, 1, kSelfDefaults, 25, &connect_site, connector_connect};
static const MethodSignature kGetdbinstanceSignature = {
    Name::getdbinstance, kSelfParameter, 1, 1, kSelfDefaults, 42, &getdbinstance_site,
    connector_getdbinstance};
static const MethodSignature kRunnerInitSignature = {
    Name::dunder_init, kRunnerInitLocals, 3, 5, kRunnerInitDefaults, kRunnerInitDef,
    &runner_init_site, runner_init};
static const MethodSignature kRunSignature = {
    Name::run, kRunLocals, 2, 2, kRunDefaults, kRunDef, &run_site, runner_run};

static const MethodRow kConnectorMethods[] = {
    {Name::dunder_init, Name::qual_connector_init, &kConnectorInitSignature, 5,
     kConnectorInitParameters, 5, Constant::connector_init_locals, Constant::connector_init_code,
     kConnectorInitDef, Constant::connector_init_defaults, nullptr, 0, nullptr},
    {Name::connect, Name::qual_connect, &kConnectSignature, 1, kConnectorMethodLocals, 2,
     Constant::connector_method_locals, Constant::connect_code, 25, Constant::count_, nullptr, 0,
     nullptr},
    {Name::getdbinstance, Name::qual_getdbinstance, &kGetdbinstanceSignature, 1,
     kConnectorMethodLocals, 2, Constant::connector_method_locals, Constant::getdbinstance_code,
     42, Constant::count_, nullptr, 0, nullptr},
};

static const MethodRow kRunnerMethods[] = {
    {Name::dunder_init, Name::qual_runner_init, &kRunnerInitSignature, 5, kRunnerInitLocals, 6,
     Constant::runner_init_locals, Constant::runner_init_code, kRunnerInitDef, Constant::count_,
     agent_type_default, kAgentTypeDefault, runner_init_defaults},
    {Name::run, Name::qual_run, &kRunSignature, 2, kRunLocals, 2, Constant::run_locals,
     Constant::run_code, kRunDef, Constant::count_, nullptr, 0, nullptr},
};

const ClassRow kModuleClasses[] = {
    {Name::DatabaseConnector, 16, kConnectorMethods, 3},
    {Name::AgentRunner, 55, kRunnerMethods, 2},
};
const int kModuleClassCount = 2;

const TextTupleRow kArgumentTuples[] = {
    {Constant::init_error_args, Name::text_init_error},
    {Constant::not_initialized_args, Name::text_not_initialized},
};
const int kArgumentTupleCount = 2;
