// The statement check of the read-only guard: whether one statement text is a single read, by a
// lexer of MySQL's and MariaDB's syntax. Pure C++, no Python; the guard decides what to do with it.
#pragma once

#include <cstddef>

// The verdict of the read-only check on one statement text (UTF-8, as sent to the server).
struct StatementVerdict {
    bool allowed;      // one read statement: SELECT (WITH, UNION), SHOW, DESCRIBE/DESC, EXPLAIN
                       // of a read
    const char* kind;  // static text naming what the statement is, for the refusal:
                       // "SELECT", "DELETE", "SET", "CALL", "INTO OUTFILE", "executable comment",
                       // "several statements", "unclassified statement", ...
};

// Allowed: one SELECT (after WITH, across UNION/INTERSECT/EXCEPT, in parentheses), SHOW,
// DESCRIBE/DESC of a table, or EXPLAIN/DESCRIBE of a query, with at most a trailing `;` and
// comments after it. Kind is the statement's first keyword ("SELECT" also after WITH or `(`).
// Refused, with the kind naming the reason: any other first keyword (its own name when it is a
// statement keyword, else "unclassified statement"), executable comments and optimizer hints,
// INTO, locking reads, `:=`, the built-ins that act outside the statement, EXPLAIN ANALYZE and
// EXPLAIN of a write, several statements, an empty text, an unterminated quote or comment, a
// character no statement may hold, and a text in which a backslash escapes a quote unless the
// text is a read under every backslash mode (NO_BACKSLASH_ESCAPES, ANSI_QUOTES or neither).
// The bytes are read as UTF-8 sends them: in a character set whose multi-byte characters may
// hold a byte below 0x80 (GBK, SJIS, Big5), a quote or backslash byte may belong to a character
// and the verdict does not hold. Never fails, never allocates.
StatementVerdict check_statement(const char* text, size_t length) noexcept;
