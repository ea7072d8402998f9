// DatabaseConnector's bodies: __init__ stores the credentials and the options, connect and
// getdbinstance check them and open the database through LangChain's SQLDatabase, recording the
// outcome. Without a guard, TLS or a row limit the handle is SQLDatabase.from_uri(uri); with any
// of them it is SQLDatabase(engine) on an engine made with TLS's connection arguments, the
// guard, the refusal of unencrypted connections and the statement listeners attached before its
// first connection.
#include <iterator>

#include "attribute_cache.hpp"
#include "class_rows.hpp"
#include "connection_guard.hpp"
#include "connection_uri.hpp"
#include "source_lines.hpp"
#include "statement_results.hpp"

const TracebackSite connector_init_site{"quorvalentiscade.DatabaseConnector.__init__"};
const TracebackSite connect_site{"quorvalentiscade.DatabaseConnector.connect"};
const TracebackSite getdbinstance_site{"quorvalentiscade.DatabaseConnector.getdbinstance"};

static const Name kCredentials[] = {Name::db_user, Name::db_password, Name::db_host, Name::db_name};
static_assert(std::size(lines::connector_init_set_credential) == std::size(kCredentials));

// Each attribute read or write in a body has a cache of its own, as each line of the class
// has its own place in the interpreter's caches.
struct ConnectorInitSites {
    InstanceAttributeSite credentials[std::size(kCredentials)], db, connection_status, read_only,
        statement_timeout;
    InstanceAttributeSite tls;
    InstanceAttributeSite max_rows;
};

PyObject* connector_init(MethodObject*, PyObject* const* values) noexcept {
    static ConnectorInitSites sites;
    const TracebackSite& site = connector_init_site;
    PyObject* self = values[0];
    for (size_t i = 0; i < std::size(kCredentials); ++i)
        if (!sites.credentials[i].set(self, kCredentials[i], values[i + 1]))
            return site.fail(lines::connector_init_set_credential[i]);
    if (!sites.db.set(self, Name::db, Py_None)) return site.fail(lines::connector_init_set_db);
    // connection_status is set only once both items are in the dict.
    OwnedRef status = OwnedRef::steal(PyDict_New());
    if (!status ||
        dict_set_known_hash(status.get(), interned(Name::connected), Py_False,
                            name_hash(Name::connected)) < 0 ||
        dict_set_known_hash(status.get(), interned(Name::message), Py_None,
                            name_hash(Name::message)) < 0 ||
        !sites.connection_status.set(self, Name::connection_status, status.get()))
        return site.fail(lines::connector_init_set_status);
    // self.read_only, self.statement_timeout, self.tls, self.max_rows = <the options, checked>:
    // one statement
    GuardOptions options;
    RowLimit limit;
    if (!read_guard_options(values[5], values[6], &options) || read_tls_option(values[7]) < 0 ||
        !read_row_limit(values[8], &limit) ||
        !sites.read_only.set(self, Name::read_only, values[5]) ||
        !sites.statement_timeout.set(self, Name::statement_timeout, values[6]) ||
        !sites.tls.set(self, Name::tls, values[7]) ||
        !sites.max_rows.set(self, Name::max_rows, values[8]))
        return site.fail(lines::connector_init_set_guard_options);
    return none_result();
}

// The places in connect and getdbinstance that read or write an attribute of self; each of
// the two methods keeps its own.
struct OpeningSites {
    InstanceAttributeSite credential_checks[std::size(kCredentials)], missing_message,
        missing_return, read_only, statement_timeout, credential_texts[std::size(kCredentials)], db,
        connected, success_message, handler_message, answer;
    InstanceAttributeSite tls;
    InstanceAttributeSite max_rows;
};

// The module globals the opening reads, each method its own caches.
struct OpeningGlobals {
    GlobalLookupCache sql_database, create_engine;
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
static int credentials_missing(PyObject* self, OpeningSites& sites) noexcept {
    for (size_t i = 0; i < std::size(kCredentials); ++i) {
        OwnedRef value = sites.credential_checks[i].get(self, kCredentials[i]);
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

// What a secret object (one with get_secret_value(), such as pydantic's SecretStr or
// SecretBytes) holds, for the URI only: its str() is a mask. Bytes are read as the URI's UTF-8.
// A new reference to `value` itself when it is no secret; null with the error set.
static OwnedRef revealed(PyObject* value) noexcept {
    OwnedRef reveal = get_attribute(value, Name::get_secret_value);
    if (!reveal) {
        clear_attribute_error();
        return PyErr_Occurred() ? OwnedRef{} : OwnedRef::from_borrowed(value);
    }
    OwnedRef secret = call_with_arguments(reveal.get());
    if (!secret || !PyBytes_Check(secret.get())) return secret;
    return OwnedRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(secret.get()),
                                                PyBytes_GET_SIZE(secret.get()), nullptr));
}

// The text of a credential, as format(value, "") gives it; for a secret object, the text of its
// revealed value.
static OwnedRef credential_text(PyObject* self, InstanceAttributeSite& site,
                                Name credential) noexcept {
    OwnedRef value = site.get(self, credential);
    if (!value) return {};
    PyObject* v = value.get();
    if (PyUnicode_CheckExact(v)) return value;
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v))
        return OwnedRef::steal(Py_TYPE(v)->tp_repr(v));
    OwnedRef shown = revealed(v);
    if (!shown || PyUnicode_CheckExact(shown.get())) return shown;
    return OwnedRef::steal(PyObject_Format(shown.get(), module_globals().empty_str.get()));
}

// The URI of the credentials, read afresh, each read and converted before the next.
static OwnedRef credentials_uri(PyObject* self, OpeningSites& sites) noexcept {
    OwnedRef texts[std::size(kCredentials)];
    for (size_t i = 0; i < std::size(kCredentials); ++i) {
        texts[i] = credential_text(self, sites.credential_texts[i], kCredentials[i]);
        if (!texts[i]) return {};
    }
    return join_uri(texts[0].get(), texts[1].get(), texts[2].get(), texts[3].get());
}

// create_engine(uri) with what the handle needs: connect_args when there are any, and under the
// guard pool_reset_on_return=None, since the guard's reset listener rolls back in the pool's place
// (connection_guard.hpp).
static OwnedRef make_engine(PyObject* create_engine, PyObject* uri, PyObject* arguments,
                            bool guarded) noexcept {
    if (PyDict_GET_SIZE(arguments) == 0 && !guarded) return call_with_arguments(create_engine, uri);
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(1, uri));
    if (!args) return {};
    OwnedRef kwargs = OwnedRef::steal(PyDict_New());
    if (!kwargs ||
        (PyDict_GET_SIZE(arguments) != 0 &&
         PyDict_SetItem(kwargs.get(), interned(Name::connect_args), arguments) < 0) ||
        (guarded &&
         PyDict_SetItem(kwargs.get(), interned(Name::pool_reset_on_return), Py_None) < 0))
        return {};
    return call_with_tuple(create_engine, args.get(), kwargs.get());
}

// self.db = SQLDatabase(create_engine(uri, ...)): with TLS, the engine's connections go
// encrypted or not at all; the guard (when the options ask for one, with its connection
// timeouts) and the statement listeners are attached to the engine before SQLDatabase connects
// it, and the row limit to the handle.
static OwnedRef open_on_engine(PyObject* self, OpeningGlobals& globals, OpeningSites& sites,
                               const GuardOptions& options, PyObject* tls, bool tls_wanted,
                               const RowLimit& limit) noexcept {
    OwnedRef database_class = get_module_global(Name::SQLDatabase, globals.sql_database);
    if (!database_class) return {};
    OwnedRef create_engine = get_module_global(Name::create_engine, globals.create_engine);
    if (!create_engine) return {};
    OwnedRef uri = credentials_uri(self, sites);
    if (!uri) return {};
    OwnedRef arguments = engine_connection_arguments(tls);
    if (!arguments) return {};
    bool guarded = guard_wanted(options);
    if (guarded && !add_connection_timeouts(arguments.get(), options)) return {};
    OwnedRef engine = make_engine(create_engine.get(), uri.get(), arguments.get(), guarded);
    if (!engine || (guarded && !attach_connection_guard(engine.get(), options)) ||
        (tls_wanted && !refuse_unencrypted_connections(engine.get())) ||
        !attach_statement_results(engine.get(), limit))
        return {};
    OwnedRef db = call_with_arguments(database_class.get(), engine.get());
    if (!db || !limit_handle_rows(db.get(), limit)) return {};
    return db;
}

// self.<option>, or `fallback` when self has no such attribute, as getattr(self, name,
// fallback) answers: an object whose class never set the option gets its default.
static OwnedRef option_value(PyObject* self, InstanceAttributeSite& site, Name option,
                             PyObject* fallback) noexcept {
    OwnedRef value = site.get(self, option);
    if (value) return value;
    clear_attribute_error();
    return PyErr_Occurred() ? OwnedRef{} : OwnedRef::from_borrowed(fallback);
}

// The options are read afresh first; without a guard, TLS or a row limit, self.db =
// SQLDatabase.from_uri(uri), its engine watched for the question being asked.
static bool open_database(PyObject* self, OpeningGlobals& globals, OpeningSites& sites) noexcept {
    OwnedRef read_only = option_value(self, sites.read_only, Name::read_only, Py_False);
    if (!read_only) return false;
    OwnedRef statement_timeout =
        option_value(self, sites.statement_timeout, Name::statement_timeout, Py_None);
    if (!statement_timeout) return false;
    OwnedRef tls = option_value(self, sites.tls, Name::tls, Py_None);
    if (!tls) return false;
    OwnedRef max_rows = option_value(self, sites.max_rows, Name::max_rows, Py_None);
    if (!max_rows) return false;
    GuardOptions options;
    if (!read_guard_options(read_only.get(), statement_timeout.get(), &options)) return false;
    int tls_wanted = read_tls_option(tls.get());
    RowLimit limit;
    if (tls_wanted < 0 || !read_row_limit(max_rows.get(), &limit)) return false;
    OwnedRef db;
    if (guard_wanted(options) || tls_wanted || limit.rows) {
        db = open_on_engine(self, globals, sites, options, tls.get(), tls_wanted, limit);
    } else {
        OwnedRef database_class = get_module_global(Name::SQLDatabase, globals.sql_database);
        if (!database_class) return false;
        OwnedRef from_uri = get_attribute(database_class.get(), Name::from_uri);
        if (!from_uri) return false;
        OwnedRef uri = credentials_uri(self, sites);
        if (!uri) return false;
        db = call_with_arguments(from_uri.get(), uri.get());
        if (db && !watch_handle_statements(db.get())) return false;
    }
    return db && sites.db.set(self, Name::db, db.get());
}

// connect and getdbinstance share their shape; this is what differs between them. The lines
// are where each step reports a failure.
struct OpeningMethod {
    const TracebackSite* site;
    int credential_check_line, missing_message_line, missing_return_line, open_line, except_line,
        handler_message_line, return_line;
    // connect also records its success: connected = True, then "Connection successful"
    bool records_success;
    int connected_line, success_message_line;
    Name answer;  // the attribute returned after opening, or after a caught failure
};

static constexpr OpeningMethod connect_method() noexcept {
    OpeningMethod m{};
    m.site = &connect_site;
    m.credential_check_line = lines::connect_credential_check;
    m.missing_message_line = lines::connect_missing_message;
    m.missing_return_line = lines::connect_missing_return;
    m.open_line = lines::connect_open;
    m.except_line = lines::connect_except;
    m.handler_message_line = lines::connect_handler_message;
    m.return_line = lines::connect_return;
    m.records_success = true;
    m.connected_line = lines::connect_set_connected;
    m.success_message_line = lines::connect_success_message;
    m.answer = Name::connection_status;
    return m;
}

static constexpr OpeningMethod getdbinstance_method() noexcept {
    OpeningMethod m{};
    m.site = &getdbinstance_site;
    m.credential_check_line = lines::getdbinstance_credential_check;
    m.missing_message_line = lines::getdbinstance_missing_message;
    m.missing_return_line = lines::getdbinstance_missing_return;
    m.open_line = lines::getdbinstance_open;
    m.except_line = lines::getdbinstance_except;
    m.handler_message_line = lines::getdbinstance_handler_message;
    m.return_line = lines::getdbinstance_return;
    m.records_success = false;
    m.answer = Name::db;
    return m;
}

static constexpr OpeningMethod kConnect = connect_method();
static constexpr OpeningMethod kGetdbinstance = getdbinstance_method();

// try: open (and, for connect, record success) / except Exception as e: record str(e).
// False when an exception left the statement.
static bool guarded_open(PyObject* self, OpeningGlobals& globals, const OpeningMethod& m,
                         OpeningSites& sites) noexcept {
    GuardedBlock guard;
    int failed_line = 0;
    if (!open_database(self, globals, sites))
        failed_line = m.open_line;
    else if (m.records_success && !set_status_item(self, sites.connected, Name::connected, Py_True))
        failed_line = m.connected_line;
    else if (m.records_success && !set_status_item(self, sites.success_message, Name::message,
                                                   interned(Name::text_connection_ok)))
        failed_line = m.success_message_line;
    if (!failed_line) return true;
    OwnedRef e = guard.catch_at(*m.site, failed_line, m.except_line);
    if (!e) return false;
    OwnedRef text = OwnedRef::steal(PyObject_Str(e.get()));
    if (!text || !set_status_item(self, sites.handler_message, Name::message, text.get())) {
        m.site->fail(m.handler_message_line);
        return false;
    }
    return true;
}

// The credential check, then either the missing-credential record or the guarded opening.
static PyObject* check_and_open(PyObject* self, OpeningGlobals& globals, const OpeningMethod& m,
                                OpeningSites& sites) noexcept {
    int missing = credentials_missing(self, sites);
    if (missing < 0) return m.site->fail(m.credential_check_line);
    if (missing) {
        if (!set_status_item(self, sites.missing_message, Name::message,
                             interned(Name::text_credentials_missing)))
            return m.site->fail(m.missing_message_line);
        OwnedRef status = sites.missing_return.get(self, Name::connection_status);
        if (!status) return m.site->fail(m.missing_return_line);
        return status.release();
    }
    if (!guarded_open(self, globals, m, sites)) return nullptr;
    OwnedRef answer = sites.answer.get(self, m.answer);
    if (!answer) return m.site->fail(m.return_line);
    return answer.release();
}

PyObject* connector_connect(MethodObject*, PyObject* const* values) noexcept {
    static OpeningGlobals globals;  // each method keeps its own
    static OpeningSites sites;
    return check_and_open(values[0], globals, kConnect, sites);
}

PyObject* connector_getdbinstance(MethodObject*, PyObject* const* values) noexcept {
    static OpeningGlobals globals;
    static OpeningSites sites;
    return check_and_open(values[0], globals, kGetdbinstance, sites);
}
