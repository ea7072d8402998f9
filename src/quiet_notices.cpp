// The filter entries that keep LangChain's notices about the module's own choices quiet, and
// the calls of an agent's run that go through them until LangChain has given its notice.
#include "quiet_notices.hpp"

namespace {
// The entries, made on first use and kept for the process: a scope finds its entry again by
// identity, which an equal tuple of the user's could never be mistaken for. Leaked like
// ModuleGlobals, so that nothing is released after the interpreter has gone.
OwnedRef* const notice_entries = new OwnedRef[static_cast<int>(Notice::count_)];
const Name kNoticePatterns[] = {Name::text_import_path_notice, Name::text_chain_run_notice};
}  // namespace

ChainRunNotice chain_run_notice;

// ("ignore", re.compile(pattern), DeprecationWarning, None, 0), the shape warnings.filters
// holds: LangChainDeprecationWarning is a DeprecationWarning, and naming the base keeps
// the module from reaching into langchain_core for the class.
static PyObject* notice_entry(Notice notice) noexcept {
    OwnedRef& entry = notice_entries[static_cast<int>(notice)];
    if (entry) return entry.get();
    OwnedRef re = OwnedRef::steal(
        PyImport_ImportModuleLevelObject(interned(Name::mod_re), nullptr, nullptr, nullptr, 0));
    if (!re) return nullptr;
    OwnedRef pattern =
        call_method(re.get(), Name::compile, interned(kNoticePatterns[static_cast<int>(notice)]));
    if (!pattern) return nullptr;
    OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    entry = OwnedRef::steal(PyTuple_Pack(5, interned(Name::ignore), pattern.get(),
                                         PyExc_DeprecationWarning, Py_None, zero.get()));
    return entry.get();
}

bool QuietNotice::open(Notice notice) noexcept {
    PyObject* entry = notice_entry(notice);
    if (!entry) return false;
    OwnedRef warnings = OwnedRef::steal(PyImport_ImportModuleLevelObject(
        interned(Name::mod_warnings), nullptr, nullptr, nullptr, 0));
    if (!warnings) return false;
    OwnedRef filters = get_attribute(warnings.get(), Name::filters);
    if (!filters) return false;
    if (!PyList_Check(filters.get())) return true;
    if (PyList_Insert(filters.get(), 0, entry) < 0) return false;
    filters_ = std::move(filters);
    entry_ = entry;
    return true;
}

// Deleting the entry runs no Python code (the table keeps it alive), so an error in flight
// is neither touched nor joined by another.
void QuietNotice::close() noexcept {
    PyObject* list = filters_.get();
    for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= 0; --i)
        if (PyList_GET_ITEM(list, i) == entry_) {
            PyList_SetSlice(list, i, i + 1, nullptr);
            break;
        }
}

// Whether LangChain has given the notice of `deprecated`, one of its deprecated functions:
// 1 yes, 0 not yet, -1 with the error set. LangChain's deprecation wrapper keeps that in its
// closure, under `warned`, which it sets just before it gives the notice. A function that
// keeps no such record counts as not yet given: the quiet then holds for every call.
static int notice_given(PyObject* deprecated) noexcept {
    if (!PyFunction_Check(deprecated)) return 0;
    // Borrowed from the function: one cell per name of the code's free variables, in order.
    PyObject* closure = PyFunction_GetClosure(deprecated);
    if (!closure) return 0;
    OwnedRef names = get_attribute(PyFunction_GetCode(deprecated), Name::co_freevars);
    if (!names) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(names.get(), i), interned(Name::warned)) == 0)
            return PyCell_GET(PyTuple_GET_ITEM(closure, i)) == Py_True;
    return 0;
}

// Only LangChain's deprecated Chain.run gives the notice, and AgentExecutor, the class
// create_sql_agent builds, inherits exactly that function.
bool quiet_if_chain_run(QuietNotice& quiet, PyObject* agent) noexcept {
    static GlobalLookupCache agent_executor;
    OwnedRef executor = get_module_global(Name::AgentExecutor, agent_executor);
    if (!executor) {
        // Without the class there is nothing to recognise the method by; the call itself
        // must not fail for that.
        PyErr_Clear();
        return true;
    }
    PyObject* run = interned(Name::run);
    PyTypeObject* type = Py_TYPE(agent);
    PyObject* deprecated_run = PyType_Check(executor.get())
        ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(executor.get()), run)
        : nullptr;
    if (!deprecated_run || _PyType_Lookup(type, run) != deprecated_run) {
        if (unsigned int tag = valid_type_version(type)) chain_run_notice.plain_type_tag = tag;
        return true;
    }
    int given = notice_given(deprecated_run);
    if (given < 0) return false;
    if (given) {
        chain_run_notice.pending = false;
        return true;
    }
    return quiet.open(Notice::chain_run);
}
