// The statement check of the read-only guard: whether one statement text is a single read, by a
// lexer of MySQL's and MariaDB's syntax that reads the text as this session's server will. Pure
// C++, no Python; the guard decides what to do with it.
#pragma once

#include <cstddef>

// What decides how the session's server reads a statement: which server it is, and the
// session's sql_mode, read from the session itself when the guard sets a connection up.
struct SessionDialect {
    bool mariadb = false;
    bool ansi_quotes = false;           // "..." quotes a name, without escapes
    bool no_backslash_escapes = false;  // a backslash is a plain character inside quotes
    bool ignore_space = false;          // spaces may stand between a built-in's name and `(`
    bool unread = false;                // a mode the check does not read (MariaDB's ORACLE, or a
                                        // name it does not know): every statement is refused
};

// The dialect of a session whose `@@SESSION.sql_mode` and `VERSION()` are these texts.
SessionDialect read_dialect(const char* sql_mode, size_t mode_length, const char* version,
                            size_t version_length) noexcept;
// The dialect as a small number (to keep it in a Python int), and back.
unsigned dialect_code(const SessionDialect& dialect) noexcept;
SessionDialect dialect_of_code(unsigned code) noexcept;

// The verdict of the read-only check on one statement text (as sent to the server).
struct StatementVerdict {
    bool allowed;      // one read statement: SELECT (WITH, UNION), SHOW, DESCRIBE/DESC, EXPLAIN
                       // of a read
    const char* kind;  // static text naming what the statement is, for the refusal:
                       // "SELECT", "DELETE", "SET", "INTO OUTFILE", "executable comment",
                       // "several statements", "unclassified statement", ...; null for a call
    const char* function = nullptr;  // a refused call: the called name as written (quotes and
    size_t function_length = 0;      // schema included), inside the text
};

// Allowed: one SELECT (after WITH, across UNION/INTERSECT/EXCEPT, in parentheses), SHOW,
// DESCRIBE/DESC of a table, or EXPLAIN/DESCRIBE of a query, with at most a trailing `;` and
// comments after it, calling only the functions of the table of harmless built-ins
// (function_table.def) that this server has. Kind is the statement's first keyword ("SELECT"
// also after WITH or `(`). Refused, with the kind naming the reason: any other first keyword
// (its own name when it is a statement keyword, else "unclassified statement"), executable
// comments and optimizer hints, INTO, locking reads, `:=`, a call of any other function (the
// verdict names it), EXPLAIN ANALYZE and EXPLAIN of a write, several statements, an empty text,
// an unterminated quote or comment, a character no statement may hold, and every text under a
// dialect the check does not read. The text is lexed as the dialect's server lexes it: quotes
// and escapes by its sql_mode, hex and bit literals and numbers only where a token starts, a
// name after `.`, `@` or `@@`. The bytes are read as UTF-8 sends them: in a character set whose
// multi-byte characters may hold a byte below 0x80 (GBK, SJIS, Big5), a quote or backslash byte
// may belong to a character and the verdict does not hold. Never fails, never allocates.
StatementVerdict check_statement(const char* text, size_t length,
                                 const SessionDialect& dialect) noexcept;
