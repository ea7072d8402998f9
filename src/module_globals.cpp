// The one ModuleGlobals of the process and the pass that fills its string table.
#include "module_globals.hpp"

// Turns the rows of names.def into Python strings with their hashes, held in a heap object that
// exists from library load, so lookups by Name need only an index.
ModuleGlobals& the_module_globals = *new ModuleGlobals();  // never deleted, see ModuleGlobals

int init_strings() noexcept {
    struct Row {
        const char* text;
        Py_ssize_t length;
        bool intern;
    };
    // Expands the same list as enum Name, with MESSAGE empty in both, so row i belongs to Name i.
    static const Row rows[] = {
#define NAME(id, text) {text, sizeof(text) - 1, true},
#define TEXT(id, text) {text, sizeof(text) - 1, false},
#define MESSAGE(id, text)
#include "names.def"
#undef MESSAGE
#undef TEXT
#undef NAME
    };
    ModuleGlobals& g = module_globals();
    for (int i = 0; i < int(Name::count_); ++i) {
        OwnedRef s = OwnedRef::steal(
            rows[i].intern ? PyUnicode_InternFromString(rows[i].text)
                           : PyUnicode_FromStringAndSize(rows[i].text, rows[i].length));
        if (!s) return -1;
        Py_hash_t hash = PyObject_Hash(s.get());
        if (hash == -1) return -1;
        // Stored only once hashed; a failure keeps the earlier entries.
        g.strings[i] = std::move(s);
        g.hashes[i] = hash;
    }
    return 0;
}
