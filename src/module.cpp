// The module's way into the interpreter: the definition record, create and exec. Exec runs
// the steps in order; the module's body lives in module_body.cpp, the record it fills in
// module_globals.cpp.
#include <cstdint>

#include "answers.hpp"
#include "module_body.hpp"
#include "source_lines.hpp"

// A host that embeds the interpreter may set this before exec to run the module as __main__.
extern "C" {
Py_EXPORTED_SYMBOL int32_t module_is_main = 0;
}

// The major.minor the module was compiled for; the tests can build for a pretend minor.
#ifdef QUORVALENTISCADE_COMPILED_MINOR
constexpr int kCompiledMinor = QUORVALENTISCADE_COMPILED_MINOR;
#else
constexpr int kCompiledMinor = PY_MINOR_VERSION;
#endif
constexpr int kCompiledMajor = PY_MAJOR_VERSION;

static const TracebackSite init_site{"init quorvalentiscade"};

// ---- create --------------------------------------------------------------------------------

static int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from,
                               const char* to, bool copy_none) noexcept {
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !copy_none) return 0;
    return PyDict_SetItemString(module_dict, to, value.get());
}

// The module's record holds objects for the life of the process, so it may only hold those
// of an interpreter that lives as long: the main one. A subinterpreter is refused even when it
// comes first, since its objects would be gone, or cleared, once it is destroyed, and a later
// interpreter would be handed them. The refusal comes before anything process-wide is read,
// so that a subinterpreter with a GIL of its own meets it too (the module definition's slot).
static PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    if (PyThreadState_Get()->interp != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, message::interpreter_changed);
        return nullptr;
    }
    ModuleGlobals& g = module_globals();
    if (g.module) return OwnedRef::from_borrowed(g.module.get()).release();

    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    OwnedRef module = OwnedRef::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed from the module
    if (!dict || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

// ---- exec ----------------------------------------------------------------------------------

static int check_runtime_version() noexcept {
    // V packs up to four dotted components, 8 bits each below the major's 8 at the top.
    const char* p = Py_GetVersion();
    unsigned long version = 0, weight = 1UL << 24;
    for (int component = 0; component < 4; ++component) {
        unsigned long n = 0;
        while (*p >= '0' && *p <= '9') n = n * 10 + unsigned(*p++ - '0');
        version += n * weight;
        if (*p != '.') break;
        ++p;
        weight >>= 8;
    }
    if (int(version >> 24) == kCompiledMajor && int((version >> 16) & 255) == kCompiledMinor)
        return 0;
    char text[200];
    PyOS_snprintf(text, sizeof text, message::version_mismatch, kCompiledMajor, kCompiledMinor,
                  "quorvalentiscade", int(version >> 24), int((version >> 16) & 255));
    return PyErr_WarnEx(nullptr, text, 1) < 0 ? -1 : 0;
}

// Step 10: the __main__ rename, and the module under "quorvalentiscade" in sys.modules
// whatever name the spec gave, unless that key is taken.
static int register_module(PyObject* module) noexcept {
    if (module_is_main &&
        PyObject_SetAttr(module, interned(Name::dunder_name), interned(Name::dunder_main)) < 0)
        return -1;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed from the interpreter
    if (PyDict_GetItemString(modules, "quorvalentiscade")) return 0;
    return PyDict_SetItemString(modules, "quorvalentiscade", module);
}

// The undoing of register_module after a failed exec. The import system forgets only the
// spec's own name, so an entry made under the plain name for a package-qualified import would
// otherwise hand the half-made module to the next plain import. An entry that is no longer
// this module belongs to someone else and stays. The exec's error is left as it was.
static void unregister_module(PyObject* module) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* modules = PyImport_GetModuleDict();  // borrowed from the interpreter
    if (PyDict_GetItemString(modules, "quorvalentiscade") == module &&
        PyDict_DelItemString(modules, "quorvalentiscade") < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

static int exec_steps(PyObject* module) noexcept {
    ModuleGlobals& g = module_globals();
    g.module_dict = OwnedRef::from_borrowed(PyModule_GetDict(module));
    if (!g.module_dict) return -1;
    watch_namespace(g.module_dict.get());
    g.builtins = OwnedRef::from_borrowed(PyImport_AddModule("builtins"));
    if (!g.builtins) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", g.builtins.get()) < 0) return -1;
    if (check_runtime_version() < 0) return -1;
    g.empty_tuple = OwnedRef::steal(PyTuple_New(0));
    g.empty_bytes = OwnedRef::steal(PyBytes_FromStringAndSize("", 0));
    g.empty_str = OwnedRef::steal(PyUnicode_FromStringAndSize("", 0));
    if (!g.empty_tuple || !g.empty_bytes || !g.empty_str) return -1;
    if (!method_object_type_ready()) return -1;
    if (init_strings() < 0) return -1;

    if (register_module(module) < 0) return init_site.fail_status(lines::module_setup);
    g.builtin_print = lookup_builtin(interned(Name::print));
    if (!g.builtin_print) return init_site.fail_status(lines::module_setup);
    if (make_constants() < 0 || run_load_time_imports() < 0 || create_status_type() < 0 ||
        create_classes() < 0)
        return -1;
    if (make_answer_types() < 0) return init_site.fail_status(lines::module_setup);
    OwnedRef test = OwnedRef::steal(PyDict_New());
    if (!test ||
        PyDict_SetItem(g.module_dict.get(), interned(Name::dunder_version),
                       interned(Name::text_version)) < 0 ||
        PyDict_SetItem(g.module_dict.get(), interned(Name::dunder_test), test.get()) < 0)
        return init_site.fail_status(lines::module_setup);
    return 0;
}

static int module_exec(PyObject* module) noexcept {
    ModuleGlobals& g = module_globals();
    if (g.module) {
        if (g.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, message::already_imported);
        return -1;
    }
    g.module = OwnedRef::from_borrowed(module);
    if (exec_steps(module) < 0) {
        // Unrecorded, so that the next import makes a new module and runs exec in full.
        unregister_module(module);
        g.module.reset();
        return -1;
    }
    return 0;
}

// ---- definition ----------------------------------------------------------------------------

static PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},  // sentinel: no module-level functions
};

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, slot_fn(module_create)},
    {Py_mod_exec, slot_fn(module_exec)},
    kInterpreterSupportSlot,
    {0, nullptr},  // sentinel
};

// No traverse, clear or free: what the module holds lives in ModuleGlobals until the
// process ends.
static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvalentiscade",  // m_name
    nullptr,             // m_doc
    0,                   // m_size: the state is process-wide, in ModuleGlobals
    module_methods,      // m_methods
    module_slots,        // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

PyMODINIT_FUNC PyInit_quorvalentiscade(void) { return PyModuleDef_Init(&module_def); }
