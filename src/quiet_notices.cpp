// The filter entries that keep LangChain's notices about the module's own choices quiet, and
// the scope that puts one in front of warnings.filters and takes it out again.
#include "quiet_notices.hpp"

namespace {
// The entries, made on first use and kept for the process: a scope finds its entry again by
// identity, which an equal tuple of the user's could never be mistaken for. Leaked like
// ModuleGlobals, so that nothing is released after the interpreter has gone.
OwnedRef* const notice_entries = new OwnedRef[static_cast<int>(Notice::count_)];
const Name kNoticePatterns[] = {Name::text_import_path_notice, Name::text_chain_run_notice};
}  // namespace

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
