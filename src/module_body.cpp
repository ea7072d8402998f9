// The body of the module: the load-time constants and code objects, the imports of its first
// thirteen lines, and the two classes, made from the rows of class_rows.cpp.
#include "module_body.hpp"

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
    return new_code_object(s.maximum, row.local_count, CO_OPTIMIZED | CO_NEWLOCALS,
                           constant(row.locals), interned(Name::text_source_file), interned(s.name),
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

// An absolute import with the module dict as globals; never goes through a replaced
// builtins.__import__.
static OwnedRef import_module(PyObject* name, PyObject* from_list) noexcept {
    OwnedRef locals = OwnedRef::steal(PyDict_New());
    if (!locals) return {};
    return OwnedRef::steal(PyImport_ImportModuleLevelObject(
        name, module_globals().module_dict.get(), locals.get(), from_list, 0));
}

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
    Name name;  // for `from`
};
}  // namespace

// clang-format off
static const ImportRow kImports[] = {
    // line                            kind               module                    name
    {lines::import_create_sql_agent,   ImportKind::from,  Name::mod_agents,         Name::create_sql_agent},
    {lines::import_sql_toolkit,        ImportKind::from,  Name::mod_agent_toolkits, Name::SQLDatabaseToolkit},
    {lines::import_sql_database,       ImportKind::from,  Name::mod_sql_database,   Name::SQLDatabase},
    {lines::import_openai,             ImportKind::from,  Name::mod_llms_openai,    Name::OpenAI},
    {lines::import_agent_executor,     ImportKind::from,  Name::mod_agents,         Name::AgentExecutor},
    {lines::import_agent_type,         ImportKind::from,  Name::mod_agent_types,    Name::AgentType},
    {lines::import_chat_openai,        ImportKind::from,  Name::mod_chat_models,    Name::ChatOpenAI},
    {lines::import_create_engine,      ImportKind::from,  Name::mod_sqlalchemy,     Name::create_engine},
    {lines::import_os,                 ImportKind::plain, Name::mod_os,             Name::mod_os},
    {lines::import_agents_star,        ImportKind::all,   Name::mod_agents,         Name::star},
    {lines::import_llms_openai,        ImportKind::from,  Name::mod_llms,           Name::OpenAI},
    {lines::import_sql_database_again, ImportKind::from,  Name::mod_sql_database,   Name::SQLDatabase},
    {lines::import_pymysql,            ImportKind::plain, Name::mod_pymysql,        Name::mod_pymysql},
};
// clang-format on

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

// The lines import through LangChain's deprecated paths, and LangChain says so to whoever
// imports the module. The first import of LangChain's package puts its own "default" entry
// for those notices in front of all filters; the one that keeps them quiet goes in front of
// it, so the package is imported first (as line 1 would import it, with the same failure).
int run_load_time_imports() noexcept {
    if (!import_module(interned(Name::mod_langchain), nullptr))
        return init_site.fail_status(kImports[0].line);
    QuietNotice quiet;
    if (!quiet.open(Notice::import_paths)) return init_site.fail_status(kImports[0].line);
    for (const ImportRow& row : kImports)
        if (!run_import(row)) return init_site.fail_status(row.line);
    return 0;
}

// ---- classes -------------------------------------------------------------------------------

// No metaclass is consulted and no docstring stored: the classes have neither.
static OwnedRef prepare_class_namespace(PyObject* qualname, PyObject* module_name) noexcept {
    OwnedRef ns = OwnedRef::steal(PyDict_New());
    if (!ns || PyObject_SetItem(ns.get(), interned(Name::dunder_module), module_name) < 0 ||
        PyObject_SetItem(ns.get(), interned(Name::dunder_qualname), qualname) < 0)
        return {};
    return ns;
}

static OwnedRef create_class(PyObject* name, PyObject* ns) noexcept {
    return call_with_arguments(reinterpret_cast<PyObject*>(&PyType_Type), name,
                               module_globals().empty_tuple.get(), ns);
}

// Makes one method object, attaches its defaults and stores it in `ns`.
static int add_method(PyObject* ns, const MethodRow& row) noexcept {
    ModuleGlobals& g = module_globals();
    const MethodSignature& s = *row.signature;
    OwnedRef fn =
        create_method_object(row.signature, interned(Name::module_name), interned(row.qualname),
                             g.module_dict.get(), constant(row.code));
    if (!fn) return init_site.fail_status(s.def_line);
    if (row.none_defaults) method_object_set_defaults_tuple(fn.get(), constant(*row.none_defaults));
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
    OwnedRef ns = prepare_class_namespace(name, interned(Name::module_name));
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
