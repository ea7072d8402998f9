// The body of the module: the load-time constants and code objects, the imports of its first
// thirteen lines from the LangChain line chosen at import, and the two classes, made from the
// rows of class_rows.cpp.
#include "module_body.hpp"

#include <iterator>
#include <optional>

#include "quiet_notices.hpp"
#include "source_lines.hpp"

static const TracebackSite init_site{"init quorvalentiscade"};

// ---- constants -----------------------------------------------------------------------------

static OwnedRef tuple_of_names(const Name* names, int count) noexcept {
    OwnedRef tuple = OwnedRef::steal(PyTuple_New(count));
    if (!tuple) return {};
    for (int i = 0; i < count; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, OwnedRef::from_borrowed(interned(names[i])).release());
    return tuple;
}

static OwnedRef make_code_object(const MethodRow& row) noexcept {
    ModuleGlobals& g = module_globals();
    const MethodSignature& s = *row.signature;
    // CO_COROUTINE is what inspect.iscoroutinefunction (and LangChain's check of a callable,
    // which asks it) reads of a function's code.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (row.awaitable ? CO_COROUTINE : 0);
    return new_code_object(s.maximum, s.keyword_only, row.local_count, flags, constant(row.locals),
                           interned(Name::text_source_file), interned(s.name),
                           interned(row.qualname), s.def_line, g.empty_bytes.get(),
                           g.empty_tuple.get());
}

static bool make_method_constants(const MethodRow& row) noexcept {
    ModuleGlobals& g = module_globals();
    OwnedRef& locals = g.constants[int(row.locals)];
    if (!locals) {
        locals = tuple_of_names(row.signature->parameters, row.local_count);
        if (!locals) return false;
    }
    OwnedRef& code = g.constants[int(row.code)];
    code = make_code_object(row);
    if (!code) return false;
    if (row.none_defaults) {
        int optional = row.signature->maximum - row.signature->required;
        OwnedRef defaults = OwnedRef::steal(PyTuple_New(optional));
        if (!defaults) return false;
        for (int i = 0; i < optional; ++i)
            PyTuple_SET_ITEM(defaults.get(), i, new_ref(Py_None).release());
        g.constants[int(*row.none_defaults)] = std::move(defaults);
    }
    return true;
}

int make_constants() noexcept {
    ModuleGlobals& g = module_globals();
    for (OwnedRef& c : g.constants) c.reset();  // a repeated exec makes them all anew
    for (const TextTupleRow& row : kArgumentTuples) {
        OwnedRef args = OwnedRef::steal(PyTuple_Pack(1, interned(row.text)));
        if (!args) return init_site.fail_status(lines::module_setup);
        g.constants[int(row.id)] = std::move(args);
    }
    for (const ClassRow& row : kModuleClasses)
        for (size_t m = 0; m < row.method_count; ++m)
            if (!make_method_constants(row.methods[m]))
                return init_site.fail_status(lines::module_setup);
    return 0;
}

// ---- imports -------------------------------------------------------------------------------

static OwnedRef import_name_from(PyObject* module, PyObject* name) noexcept {
    OwnedRef value = get_attribute(module, name);
    if (value) return value;
    if (exception_matches(PyExc_AttributeError)) {
        PyErr_Clear();
        // A submodule registered in sys.modules but not yet set on its package.
        if (const char* package = PyModule_GetName(module)) {
            OwnedRef key = OwnedRef::steal(
                PyUnicode_FromFormat("%s%U%U", package, interned(Name::text_dot), name));
            if (key) {
                value = OwnedRef::steal(PyObject_GetItem(PyImport_GetModuleDict(), key.get()));
                if (value) return value;
            }
        }
    }
    PyErr_Format(PyExc_ImportError, message::cannot_import_name, name);  // replaces what is pending
    return {};
}

// Answers from sys.modules without entering the import system, unless the module found
// there is still initialising.
static OwnedRef import_plain_module(Name name) noexcept {
    PyObject* key = interned(name);
    OwnedRef entry = OwnedRef::from_borrowed(
        _PyDict_GetItem_KnownHash(PyImport_GetModuleDict(), key, name_hash(name)));
    if (!entry) PyErr_Clear();
    if (entry) {
        bool initializing = false;
        OwnedRef spec = get_attribute(entry.get(), Name::dunder_spec);
        if (spec) {
            OwnedRef flag = get_attribute(spec.get(), Name::initializing);
            if (flag && flag.get() != Py_False && flag.get() != Py_None)
                initializing = flag.get() == Py_True || PyObject_IsTrue(flag.get()) > 0;
        }
        if (!initializing) {
            PyErr_Clear();
            return entry;
        }
        PyErr_Clear();
    }
    return import_module(key, nullptr);
}

static int import_all_from(PyObject* module) noexcept {
    OwnedRef table = OwnedRef::steal(PyDict_New());
    if (!table) return -1;
    bool skip_private = false;
    OwnedRef names = get_attribute(module, Name::dunder_all);
    if (!names) {
        if (!exception_matches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        OwnedRef dict = get_attribute(module, Name::dunder_dict);
        if (!dict) {
            if (exception_matches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ImportError, message::star_import_without_names);
            }
            return -1;
        }
        names = OwnedRef::steal(PyMapping_Keys(dict.get()));
        if (!names) return -1;
        skip_private = true;
    }
    for (Py_ssize_t i = 0;; ++i) {
        OwnedRef name = OwnedRef::steal(PySequence_GetItem(names.get(), i));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
            PyErr_Clear();
            break;
        }
        if (skip_private && PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) > 0 &&
            PyUnicode_READ_CHAR(name.get(), 0) == '_')
            continue;
        OwnedRef value = OwnedRef::steal(PyObject_GetAttr(module, name.get()));
        if (!value || PyDict_SetItem(table.get(), name.get(), value.get()) < 0) return -1;
    }
    names.reset();
    OwnedRef items = OwnedRef::steal(PyDict_Items(table.get()));
    if (!items) return -1;
    PyObject* target = module_globals().module.get();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);  // borrowed from `items`
        if (PyObject_SetAttr(target, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
            return -1;
    }
    return 0;
}

namespace {
enum class ImportKind { from, plain, all };
struct ImportRow {
    int line;
    ImportKind kind;
    Name module;
    Name name;                    // for `from`
    std::optional<Name> prelude;  // imported before the row's quiet scope opens
};
constexpr std::optional<Name> kNone = std::nullopt;
constexpr std::optional<Name> kLangChain = Name::mod_langchain;
constexpr std::optional<Name> kClassic = Name::mod_classic;
}  // namespace

// The package whose first import puts LangChain's own "default" entry for its deprecation
// notices in front of all filters comes in as the prelude of the first row that reaches it,
// so that the row's quiet entry can go in front of that one.
// clang-format off
static const ImportRow kImports03[] = {
    // line                             kind               module                    name                      prelude
    {lines::import_create_sql_agent,    ImportKind::from,  Name::mod_agents,         Name::create_sql_agent,   kLangChain},
    {lines::import_sql_toolkit,         ImportKind::from,  Name::mod_agent_toolkits, Name::SQLDatabaseToolkit, kNone},
    {lines::import_sql_database,        ImportKind::from,  Name::mod_sql_database,   Name::SQLDatabase,        kNone},
    {lines::import_openai,              ImportKind::from,  Name::mod_llms_openai,    Name::OpenAI,             kNone},
    {lines::import_agent_executor,      ImportKind::from,  Name::mod_agents,         Name::AgentExecutor,      kNone},
    {lines::import_agent_type,          ImportKind::from,  Name::mod_agent_types,    Name::AgentType,          kNone},
    {lines::import_chat_openai,         ImportKind::from,  Name::mod_chat_models,    Name::ChatOpenAI,         kNone},
    {lines::import_create_engine,       ImportKind::from,  Name::mod_sqlalchemy,     Name::create_engine,      kNone},
    {lines::import_os,                  ImportKind::plain, Name::mod_os,             Name::mod_os,             kNone},
    {lines::import_agents_star,         ImportKind::all,   Name::mod_agents,         Name::star,               kNone},
    {lines::import_llms_openai,         ImportKind::from,  Name::mod_llms,           Name::OpenAI,             kNone},
    {lines::import_sql_database_again,  ImportKind::from,  Name::mod_sql_database,   Name::SQLDatabase,        kNone},
    {lines::import_pymysql,             ImportKind::plain, Name::mod_pymysql,        Name::mod_pymysql,        kNone},
};
// clang-format on

// The same names from their LangChain 1.x homes, statement for statement: AgentExecutor,
// AgentType and the agents' public names are langchain-classic's own, the rest community's.
// clang-format off
static const ImportRow kImports1x[] = {
    // line                             kind               module                       name                      prelude
    {lines::import_create_sql_agent,    ImportKind::from,  Name::mod_1x_agent_toolkits, Name::create_sql_agent,   kNone},
    {lines::import_sql_toolkit,         ImportKind::from,  Name::mod_1x_agent_toolkits, Name::SQLDatabaseToolkit, kNone},
    {lines::import_sql_database,        ImportKind::from,  Name::mod_1x_utilities,      Name::SQLDatabase,        kNone},
    {lines::import_openai,              ImportKind::from,  Name::mod_1x_llms_openai,    Name::OpenAI,             kNone},
    {lines::import_agent_executor,      ImportKind::from,  Name::mod_1x_agents,         Name::AgentExecutor,      kClassic},
    {lines::import_agent_type,          ImportKind::from,  Name::mod_1x_agent_types,    Name::AgentType,          kNone},
    {lines::import_chat_openai,         ImportKind::from,  Name::mod_1x_chat_models,    Name::ChatOpenAI,         kNone},
    {lines::import_create_engine,       ImportKind::from,  Name::mod_sqlalchemy,        Name::create_engine,      kNone},
    {lines::import_os,                  ImportKind::plain, Name::mod_os,                Name::mod_os,             kNone},
    {lines::import_agents_star,         ImportKind::all,   Name::mod_1x_agents,         Name::star,               kNone},
    {lines::import_llms_openai,         ImportKind::from,  Name::mod_1x_llms,           Name::OpenAI,             kNone},
    {lines::import_sql_database_again,  ImportKind::from,  Name::mod_1x_utilities,      Name::SQLDatabase,        kNone},
    {lines::import_pymysql,             ImportKind::plain, Name::mod_pymysql,           Name::mod_pymysql,        kNone},
};
// clang-format on

static_assert(std::size(kImports03) == std::size(kImports1x), "one row per line on each line");

static OwnedRef list_of(PyObject* item) noexcept {
    OwnedRef list = OwnedRef::steal(PyList_New(1));
    if (list) PyList_SET_ITEM(list.get(), 0, OwnedRef::from_borrowed(item).release());
    return list;
}

static bool run_import(const ImportRow& row) noexcept {
    PyObject* dict = module_globals().module_dict.get();
    PyObject* module_name = interned(row.module);
    PyObject* name = interned(row.name);
    switch (row.kind) {
        case ImportKind::from: {
            OwnedRef from_list = list_of(name);
            if (!from_list) return false;
            OwnedRef module = import_module(module_name, from_list.get());
            from_list.reset();
            if (!module) return false;
            OwnedRef value = import_name_from(module.get(), name);
            return value && PyDict_SetItem(dict, name, value.get()) == 0;
        }
        case ImportKind::plain: {
            OwnedRef module = import_plain_module(row.module);
            return module && PyDict_SetItem(dict, module_name, module.get()) == 0;
        }
        case ImportKind::all: {
            OwnedRef from_list = list_of(name);
            if (!from_list) return false;
            OwnedRef module = import_module(module_name, from_list.get());
            from_list.reset();
            return module && import_all_from(module.get()) == 0;
        }
    }
    return false;
}

// ---- the LangChain line --------------------------------------------------------------------

// The spec the finders of sys.meta_path give for `name` within `search_locations` (None for a
// top-level name), as the import system would find it but without importing anything, the
// package of a submodule included. None when no finder knows it, or one refuses it with an
// Exception: the question is only whether the 0.3 paths are there, and a finder that keeps
// `langchain` out (a guard raising PermissionError) answers it as surely as one that does not
// know it. The 1.x line never imports `langchain`, so its imports then go on as they would in
// plain Python. Any other BaseException (an interrupt) ends the import.
static OwnedRef find_module_spec(PyObject* name, PyObject* search_locations) noexcept {
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed from sys
    OwnedRef finders = OwnedRef::steal(meta_path ? PySequence_Tuple(meta_path) : PyTuple_New(0));
    if (!finders) return {};
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(finders.get()); i < n; ++i) {
        OwnedRef find = get_attribute(PyTuple_GET_ITEM(finders.get(), i), Name::find_spec);
        if (!find) {
            if (!exception_matches(PyExc_AttributeError)) return {};
            PyErr_Clear();
            continue;
        }
        OwnedRef spec = call_with_arguments(find.get(), name, search_locations);
        if (!spec) {
            if (!exception_matches(PyExc_Exception)) return {};
            PyErr_Clear();
            return new_ref(Py_None);
        }
        if (spec.get() != Py_None) return spec;
    }
    return new_ref(Py_None);
}

// 1 when an importable `langchain` package has the 0.3 paths (its `sql_database` module, which
// LangChain 1.x dropped), 0 when it has not or there is none, -1 with the error set. Imports
// nothing: what sys.modules holds is taken as it is, the rest is asked of the finders.
static int langchain_has_03_paths() noexcept {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed from the interpreter
    OwnedRef locations;
    OwnedRef package =
        OwnedRef::from_borrowed(PyDict_GetItemWithError(modules, interned(Name::mod_langchain)));
    if (package) {
        if (package.get() == Py_None) return 0;  // an import of it is blocked
        locations = get_attribute(package.get(), Name::dunder_path);
    } else {
        if (PyErr_Occurred()) return -1;
        OwnedRef spec = find_module_spec(interned(Name::mod_langchain), Py_None);
        if (!spec) return -1;
        if (spec.get() == Py_None) return 0;
        locations = get_attribute(spec.get(), Name::submodule_search_locations);
    }
    if (!locations) {
        if (!exception_matches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (locations.get() == Py_None) return 0;  // a plain module, with no submodules
    PyObject* submodule = interned(Name::mod_sql_database);
    PyObject* loaded = PyDict_GetItemWithError(modules, submodule);  // borrowed from sys.modules
    if (loaded) return loaded != Py_None;
    if (PyErr_Occurred()) return -1;
    OwnedRef spec = find_module_spec(submodule, locations.get());
    if (!spec) return -1;
    return spec.get() != Py_None;
}

// On the 1.x line a LangChain package that is not there means an install of neither line:
// the error names both ways out, keeping its type and the missing name.
static void name_what_to_install() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef owned_type = OwnedRef::steal(type), owned_value = OwnedRef::steal(value),
             owned_traceback = OwnedRef::steal(traceback);
    OwnedRef missing = get_attribute(owned_value.get(), Name::name);
    if (!missing) PyErr_Clear();
    bool langchain_package = false;
    if (missing && PyUnicode_Check(missing.get()))
        for (Name package : {Name::mod_langchain, Name::mod_community, Name::mod_classic})
            langchain_package =
                langchain_package || PyUnicode_Compare(missing.get(), interned(package)) == 0;
    if (!langchain_package) {
        PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
        return;
    }
    OwnedRef message =
        OwnedRef::steal(PyUnicode_FromFormat(message::install_either_line, missing.get()));
    if (message)
        PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.get(), missing.get(),
                                     nullptr);
}

// The imports of lines 1 to 13 from the line chosen here, once: LangChain 0.3's paths wherever
// an importable `langchain` provides them, else the 1.x homes. LangChain says to whoever
// imports the module that those paths are deprecated (and, on 1.x, that community is being
// sunset); each row runs with one quiet entry in front of all filters, LangChain's own
// "default" entry included, which a row's prelude puts there first.
int run_load_time_imports() noexcept {
    int has_03_paths = langchain_has_03_paths();
    if (has_03_paths < 0) return init_site.fail_status(kImports03[0].line);
    const ImportRow* rows = has_03_paths ? kImports03 : kImports1x;
    if (PyDict_SetItem(module_globals().module_dict.get(), interned(Name::langchain_line),
                       interned(has_03_paths ? Name::text_line_03 : Name::text_line_1x)) < 0)
        return init_site.fail_status(rows[0].line);
    for (const ImportRow* row = rows; row != rows + std::size(kImports03); ++row) {
        bool done = !row->prelude || import_module(interned(*row->prelude), nullptr);
        if (done) {
            QuietNotice quiet;
            done = quiet.open(Notice::import_paths) && run_import(*row);
        }
        if (!done) {
            if (!has_03_paths) name_what_to_install();
            return init_site.fail_status(row->line);
        }
    }
    return 0;
}

// ---- the status record's type --------------------------------------------------------------

// ConnectionStatus = TypedDict("ConnectionStatus", {"connected": bool, "message": str | None}),
// of the module and with its docstring: the type of connection_status, for whoever imports it.
// The record itself stays a plain dict.
int create_status_type() noexcept {
    const int line = lines::status_type;
    PyObject* name = interned(Name::ConnectionStatus);
    OwnedRef typing = import_module(interned(Name::mod_typing), nullptr);
    if (!typing) return init_site.fail_status(line);
    OwnedRef typed_dict = get_attribute(typing.get(), Name::TypedDict);
    if (!typed_dict) return init_site.fail_status(line);
    OwnedRef optional_text =
        OwnedRef::steal(PyNumber_Or(reinterpret_cast<PyObject*>(&PyUnicode_Type), Py_None));
    OwnedRef fields = OwnedRef::steal(PyDict_New());
    if (!optional_text || !fields ||
        PyDict_SetItem(fields.get(), interned(Name::connected),
                       reinterpret_cast<PyObject*>(&PyBool_Type)) < 0 ||
        PyDict_SetItem(fields.get(), interned(Name::message), optional_text.get()) < 0)
        return init_site.fail_status(line);
    OwnedRef type = call_with_arguments(typed_dict.get(), name, fields.get());
    if (!type ||
        PyObject_SetAttr(type.get(), interned(Name::dunder_module), interned(Name::module_name)) <
            0 ||
        PyObject_SetAttr(type.get(), interned(Name::dunder_doc), interned(Name::doc_status)) < 0 ||
        PyDict_SetItem(module_globals().module_dict.get(), name, type.get()) < 0)
        return init_site.fail_status(line);
    return 0;
}

// ---- classes -------------------------------------------------------------------------------

// No metaclass is consulted: the classes have none.
static OwnedRef prepare_class_namespace(PyObject* qualname, PyObject* module_name,
                                        PyObject* doc) noexcept {
    OwnedRef ns = OwnedRef::steal(PyDict_New());
    if (!ns || PyObject_SetItem(ns.get(), interned(Name::dunder_module), module_name) < 0 ||
        PyObject_SetItem(ns.get(), interned(Name::dunder_qualname), qualname) < 0 ||
        PyObject_SetItem(ns.get(), interned(Name::dunder_doc), doc) < 0)
        return {};
    return ns;
}

static OwnedRef create_class(PyObject* name, PyObject* ns) noexcept {
    return call_with_arguments(reinterpret_cast<PyObject*>(&PyType_Type), name,
                               module_globals().empty_tuple.get(), ns);
}

// {name: default} of the keyword-only parameters, in their order.
static OwnedRef keyword_defaults(PyObject* fn, const MethodSignature& s) noexcept {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    if (!dict) return {};
    for (int i = s.maximum; i < s.maximum + s.keyword_only; ++i)
        if (dict_set_known_hash(dict.get(), interned(s.parameters[i]),
                                method_object_default_value(fn, s.defaults[i]),
                                name_hash(s.parameters[i])) < 0)
            return {};
    return dict;
}

// Makes one method object, attaches its defaults and stores it in `ns`.
static int add_method(PyObject* ns, const MethodRow& row) noexcept {
    ModuleGlobals& g = module_globals();
    const MethodSignature& s = *row.signature;
    OwnedRef fn =
        create_method_object(row.signature, interned(Name::module_name), interned(row.qualname),
                             g.module_dict.get(), constant(row.code));
    if (!fn) return init_site.fail_status(s.def_line);
    method_object_set_doc(fn.get(), interned(row.doc));
    if (row.none_defaults) method_object_set_defaults_tuple(fn.get(), constant(*row.none_defaults));
    if (s.keyword_only) {
        OwnedRef kwdefaults = keyword_defaults(fn.get(), s);
        if (!kwdefaults) return init_site.fail_status(s.def_line);
        method_object_set_kwdefaults_dict(fn.get(), kwdefaults.get());
    }
    if (const StoredDefault* stored = row.stored_default) {
        OwnedRef value = stored->evaluate();
        if (!value) return init_site.fail_status(stored->line);
        method_object_set_stored_default(fn.get(), std::move(value), stored->report);
    }
    if (dict_set_known_hash(ns, interned(s.name), fn.get(), name_hash(s.name)) < 0)
        return init_site.fail_status(s.def_line);
    return 0;
}

static int create_class_from(const ClassRow& row) noexcept {
    PyObject* name = interned(row.name);
    OwnedRef ns = prepare_class_namespace(name, interned(Name::module_name), interned(row.doc));
    if (!ns) return init_site.fail_status(row.line);
    for (size_t m = 0; m < row.method_count; ++m)
        if (add_method(ns.get(), row.methods[m]) < 0) return -1;
    OwnedRef cls = create_class(name, ns.get());
    if (!cls || PyDict_SetItem(module_globals().module_dict.get(), name, cls.get()) < 0)
        return init_site.fail_status(row.line);
    return 0;
}

int create_classes() noexcept {
    for (const ClassRow& row : kModuleClasses)
        if (create_class_from(row) < 0) return -1;
    return 0;
}
