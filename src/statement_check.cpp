// The read-only check of one statement text: a lexer of MySQL's and MariaDB's syntax (quotes,
// escapes, backticks, comments), reading the text as the session's server will, and a
// classifier over its tokens that passes one read only, calling only harmless built-ins.
#include "statement_check.hpp"

#include <cstdint>

// Where the cost goes: one pass over the text, each byte looked at once by the lexer (a table
// lookup per byte of a word; a word's first sixteen bytes are read once more, to pack them
// upper-cased into two integers). Comparing a word with a keyword is then two integer
// comparisons: about ten per word inside a read, one per statement keyword (fifty-odd) for the
// first word only, and a scan of the function table's keys for each call. Nothing is copied or
// allocated.

namespace {

constexpr const char* kUnclassified = "unclassified statement";

enum class TokenType {
    kWord,
    kName,  // a quoted name, or one by its place (after `.`): never a keyword
    kLiteral,
    kOpen,
    kClose,
    kComma,
    kSemicolon,
    kAssign,
    kAt,
    kEquals,
    kDot,
    kOther,
    kEnd,
    kError
};

// The one-byte tokens the classifier tells apart; any other mark is kOther.
struct Punctuation {
    char byte;
    TokenType type;
};
constexpr Punctuation kPunctuation[] = {
    {'(', TokenType::kOpen},      {')', TokenType::kClose}, {',', TokenType::kComma},
    {';', TokenType::kSemicolon}, {'@', TokenType::kAt},    {'=', TokenType::kEquals},
};

// A word's first sixteen bytes, upper-cased and packed: keywords are compared by it. No keyword
// is longer; a longer word gets kLongWord, which no keyword's key equals.
struct WordKey {
    uint64_t low;
    uint64_t high;
};
constexpr WordKey kLongWord{~uint64_t(0), ~uint64_t(0)};
constexpr bool operator==(const WordKey& a, const WordKey& b) noexcept {
    return a.low == b.low && a.high == b.high;
}
constexpr void add_to_key(WordKey& key, size_t index, unsigned char c) noexcept {
    (index < 8 ? key.low : key.high) |= uint64_t(c) << (8 * (index % 8));
}
// The key of an upper-case keyword.
constexpr WordKey key_of(const char* keyword) noexcept {
    WordKey key{0, 0};
    for (size_t i = 0; keyword[i] != '\0'; ++i)
        add_to_key(key, i, static_cast<unsigned char>(keyword[i]));
    return key;
}

// What stood between a token and the one before it.
enum class Gap : unsigned char { kNone, kSpace, kComment };

struct Token {
    TokenType type;
    WordKey key;  // of a kWord: kLongWord when it is longer than any keyword
    const char* start;
    const char* end;
    Gap gap;
};

// The keywords the classifier looks for.
constexpr WordKey kAnalyze = key_of("ANALYZE");
constexpr WordKey kAs = key_of("AS");
constexpr WordKey kColumns = key_of("COLUMNS");
constexpr WordKey kDelete = key_of("DELETE");
constexpr WordKey kDesc = key_of("DESC");
constexpr WordKey kDescribe = key_of("DESCRIBE");
constexpr WordKey kDumpfile = key_of("DUMPFILE");
constexpr WordKey kExplain = key_of("EXPLAIN");
constexpr WordKey kExtended = key_of("EXTENDED");
constexpr WordKey kFor = key_of("FOR");
constexpr WordKey kFormat = key_of("FORMAT");
constexpr WordKey kIn = key_of("IN");
constexpr WordKey kInsert = key_of("INSERT");
constexpr WordKey kInto = key_of("INTO");
constexpr WordKey kJsonTable = key_of("JSON_TABLE");
constexpr WordKey kLock = key_of("LOCK");
constexpr WordKey kNext = key_of("NEXT");
constexpr WordKey kOutfile = key_of("OUTFILE");
constexpr WordKey kPartitions = key_of("PARTITIONS");
constexpr WordKey kReplace = key_of("REPLACE");
constexpr WordKey kSelect = key_of("SELECT");
constexpr WordKey kShare = key_of("SHARE");
constexpr WordKey kShow = key_of("SHOW");
constexpr WordKey kTable = key_of("TABLE");
constexpr WordKey kUpdate = key_of("UPDATE");
constexpr WordKey kValue = key_of("VALUE");
constexpr WordKey kValues = key_of("VALUES");
constexpr WordKey kWith = key_of("WITH");

bool is_space(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// What may follow `--` for it to open a comment: a space or a control character. The end of the
// text counts as one, as the servers' own lexers read the terminating NUL there.
bool opens_dash_comment(const char* p, const char* end) noexcept {
    return p == end || static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f;
}

// The bytes of a word (identifiers, keywords, numbers; every byte of a UTF-8 sequence), each
// with its upper-case form for the key; zero for the bytes that end a word.
struct WordBytes {
    unsigned char upper[256];
};
constexpr WordBytes make_word_bytes() noexcept {
    WordBytes bytes{};
    for (int c = 0; c < 256; ++c) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '$' || c >= 0x80;
        if (word) bytes.upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return bytes;
}
constexpr WordBytes kWordBytes = make_word_bytes();

// The key of a word of at most sixteen bytes.
WordKey word_key(const char* word, size_t length) noexcept {
    WordKey key{0, 0};
    size_t low = length < 8 ? length : 8;
    for (size_t i = 0; i < low; ++i)
        key.low |= uint64_t(kWordBytes.upper[static_cast<unsigned char>(word[i])]) << (8 * i);
    for (size_t i = 8; i < length; ++i)
        key.high |= uint64_t(kWordBytes.upper[static_cast<unsigned char>(word[i])])
                    << (8 * (i - 8));
    return key;
}

bool is_word(const Token& token, const WordKey& keyword) noexcept {
    return token.type == TokenType::kWord && token.key == keyword;
}

// The lexer: significant tokens one by one, comments and whitespace skipped, read as the
// dialect's server reads them. A refusal found while lexing (an executable comment, an
// unterminated quote) ends the text with kError.
class Lexer {
  public:
    Lexer(const char* text, size_t length, const SessionDialect& dialect) noexcept
        : p_(text), end_(text + length), dialect_(dialect) {}

    Token next() noexcept {
        Gap gap = Gap::kNone;
        if (!skip_blanks(&gap)) return error();
        const char* start = p_;
        Token t = lex();
        t.start = start;
        t.end = p_;
        t.gap = gap;
        return t;
    }

    // Why the last kError was returned.
    const char* error_kind() const noexcept { return error_kind_; }

  private:
    static Token token(TokenType type) noexcept { return {type, {0, 0}, nullptr, nullptr, {}}; }
    bool word_byte_at(const char* q) const noexcept {
        return q < end_ && kWordBytes.upper[static_cast<unsigned char>(*q)];
    }
    void skip_word() noexcept {
        while (word_byte_at(p_)) ++p_;
    }
    // A bare name, and where it ends: a `.` right there separates it from the next name.
    Token name(TokenType type) noexcept {
        name_end_ = p_;
        return token(type);
    }

    Token lex() noexcept {
        if (p_ == end_) return token(TokenType::kEnd);
        if (name_next_) {
            // After a `.` that a word byte follows, the servers read a name, digits first or not,
            // keyword or not: `t.1e5INTO` is one name, `t.into` a column.
            name_next_ = false;
            skip_word();
            return name(TokenType::kName);
        }
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '.') {
            // Right after a name, `.` separates names (`t.5` is column 5); elsewhere it may
            // start a number (`.5`).
            if (p_ != name_end_ && number()) return token(TokenType::kLiteral);
            ++p_;
            name_next_ = word_byte_at(p_);
            return token(TokenType::kDot);
        }
        if (c == '$' && !dialect_.mariadb) {
            // MySQL reads `$tag$...$tag$` as a quoted body where a token starts.
            return error();
        }
        if (number()) return token(TokenType::kLiteral);
        if (kWordBytes.upper[c]) {
            const char* start = p_;
            skip_word();
            size_t length = size_t(p_ - start);
            // x'..' and b'..' are hex and bit literals where a token starts: hex (or binary)
            // digits up to the quote, nothing else; the servers refuse any other byte there.
            if (length == 1 && p_ < end_ && *p_ == '\'' &&
                (c == 'x' || c == 'X' || c == 'b' || c == 'B')) {
                bool hex = c == 'x' || c == 'X';
                for (++p_; p_ < end_ && *p_ != '\''; ++p_)
                    if (!(hex ? is_hex_digit(*p_) : *p_ == '0' || *p_ == '1')) return error();
                if (p_ == end_) return error();
                ++p_;
                return token(TokenType::kLiteral);
            }
            Token word = name(TokenType::kWord);
            word.key = length > 16 ? kLongWord : word_key(start, length);
            return word;
        }
        ++p_;
        switch (c) {
            case '\'':
                return quoted('\'', !dialect_.no_backslash_escapes, TokenType::kLiteral);
            case '"':
                if (dialect_.ansi_quotes) return quoted('"', false, TokenType::kName);
                return quoted('"', !dialect_.no_backslash_escapes, TokenType::kLiteral);
            case '`':
                return quoted('`', false, TokenType::kName);
            case '@':
                return variable();
            case ':':
                if (p_ < end_ && *p_ == '=') {
                    ++p_;
                    return token(TokenType::kAssign);
                }
                return token(TokenType::kOther);
            case '[':
            case ']':
                // No statement here holds them outside a quote, and other SQL dialects quote names
                // with them: refused rather than guessed at.
                return error();
            default:
                for (const Punctuation& mark : kPunctuation)
                    if (c == mark.byte) return token(mark.type);
                // A control character (NUL included, which some of the servers' comment scans
                // stop at) is not part of any statement.
                if (c < ' ' || c == 0x7f) return error();
                return token(TokenType::kOther);
        }
    }

    // After `@`: a user variable's name, read as the servers read the host part of an account
    // (ASCII letters and digits, `_`, `$` and `.`, so `@x'..'` is @x and a string), or a quoted
    // one, which the next token is; after `@@`, a system variable's name (word bytes), whose `.`
    // separates names.
    Token variable() noexcept {
        if (p_ < end_ && *p_ == '@') {
            ++p_;
            if (p_ < end_ && *p_ == '`') return token(TokenType::kAt);
            const char* start = p_;
            skip_word();
            if (p_ == start) return error();  // the servers read no name here
            return name(TokenType::kAt);
        }
        if (p_ < end_ && (*p_ == '\'' || *p_ == '"' || *p_ == '`')) return token(TokenType::kAt);
        while (p_ < end_ && (is_ascii_alnum(*p_) || *p_ == '_' || *p_ == '$' || *p_ == '.')) ++p_;
        // Whether a server counts a byte of a multi-byte character here depends on its
        // character set tables: not guessed at.
        if (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) return error();
        return token(TokenType::kAt);
    }

    // A number, lexed as the servers do, which matters where a word follows it unspaced:
    // `1.5INTO`, `1e5INTO` and `.5INTO` are a number and INTO, while `1abc` and `0x41INTO` are
    // one word. Digits end a number unless a word byte follows them other than an exponent's;
    // a point after digits, or one before a digit, starts a decimal; its digits and exponent end
    // it. False, having read nothing, where no number starts or the digits begin a word.
    bool number() noexcept {
        const char* q = p_;
        bool point = *q == '.';
        if (point) {
            if (end_ - q < 2 || !is_digit(q[1])) return false;
        } else {
            if (!is_digit(*q)) return false;
            if (*q == '0' && end_ - q >= 2 && (q[1] == 'x' || q[1] == 'b')) return false;
            while (q < end_ && is_digit(*q)) ++q;
            point = q < end_ && *q == '.';
            if (!point && word_byte_at(q) && !exponent_at(q)) return false;
        }
        if (point)
            for (++q; q < end_ && is_digit(*q);) ++q;
        if (q < end_ && exponent_at(q)) {
            q += q[1] == '+' || q[1] == '-' ? 2 : 1;
            while (q < end_ && is_digit(*q)) ++q;
        }
        p_ = q;
        return true;
    }
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    static bool is_hex_digit(char c) noexcept {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    static bool is_ascii_alnum(char c) noexcept {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    // Whether an exponent starts at `q`: e or E, a sign or none, and a digit.
    bool exponent_at(const char* q) const noexcept {
        if (*q != 'e' && *q != 'E') return false;
        ++q;
        if (q < end_ && (*q == '+' || *q == '-')) ++q;
        return q < end_ && is_digit(*q);
    }
    Token error(const char* kind = kUnclassified) noexcept {
        if (!error_kind_) error_kind_ = kind;
        p_ = end_;
        return token(TokenType::kError);
    }

    // After the opening quote: up to the closing one; a doubled quote stands for itself, and
    // with `escapes` a backslash takes the next byte with it.
    Token quoted(char quote, bool escapes, TokenType type) noexcept {
        while (p_ < end_) {
            char c = *p_++;
            if (c == '\\' && escapes) {
                if (p_ == end_) break;
                ++p_;
            } else if (c == quote) {
                if (p_ < end_ && *p_ == quote) {
                    ++p_;
                    continue;
                }
                // After a quoted name the servers start afresh: a `.` there may start a number.
                return token(type);
            } else if (c == '\0') {
                break;
            }
        }
        return error();
    }

    // Whitespace and the three comment forms, with what was skipped in `gap`. False (with the
    // kind set) for an executable comment, an optimizer hint, an unterminated comment or a NUL
    // inside a comment.
    bool skip_blanks(Gap* gap) noexcept {
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (is_space(c)) {
                ++p_;
                if (*gap == Gap::kNone) *gap = Gap::kSpace;
                continue;
            }
            if (c == '#' ||
                (c == '-' && end_ - p_ >= 2 && p_[1] == '-' && opens_dash_comment(p_ + 2, end_))) {
                while (p_ < end_ && *p_ != '\n') {
                    if (*p_ == '\0') return fail(kUnclassified);
                    ++p_;
                }
            } else if (c == '/' && end_ - p_ >= 2 && p_[1] == '*') {
                const char* body = p_ + 2;
                // /*!...*/ and /*!50000...*/ run on MySQL and MariaDB, /*M!...*/ on MariaDB (an
                // ordinary comment to MySQL, refused there too): what they hold is part of the
                // statement. /*+...*/ holds optimizer hints, whose SET_VAR changes session
                // variables (the time limit, sql_mode) for the statement.
                if (body < end_ && *body == '!') return fail("executable comment");
                if (end_ - body >= 2 && (*body == 'M' || *body == 'm') && body[1] == '!')
                    return fail("executable comment");
                if (body < end_ && *body == '+') return fail("optimizer hint");
                for (p_ = body;; ++p_) {
                    if (end_ - p_ < 2) return fail(kUnclassified);
                    if (*p_ == '\0') return fail(kUnclassified);
                    if (p_[0] == '*' && p_[1] == '/') break;
                }
                p_ += 2;
            } else {
                return true;
            }
            *gap = Gap::kComment;
        }
        return true;
    }
    bool fail(const char* kind) noexcept {
        error(kind);
        return false;
    }

    const char* p_;
    const char* end_;
    const SessionDialect& dialect_;
    const char* name_end_ = nullptr;  // where the last name ended
    bool name_next_ = false;          // a `.` was just read, and a name follows it
    const char* error_kind_ = nullptr;
};

// The first keywords of the statements that are not reads, named in a refusal as the
// statement's kind. A first word outside this list (and not a read's) is "unclassified".
struct NamedKeyword {
    WordKey key;
    const char* text;
};
constexpr NamedKeyword named(const char* text) noexcept { return {key_of(text), text}; }

constexpr NamedKeyword kStatementKeywords[] = {
    named("ALTER"),    named("ANALYZE"),    named("BACKUP"),  named("BEGIN"),
    named("BINLOG"),   named("CACHE"),      named("CALL"),    named("CHANGE"),
    named("CHECK"),    named("CHECKSUM"),   named("CLONE"),   named("COMMIT"),
    named("CREATE"),   named("DEALLOCATE"), named("DELETE"),  named("DO"),
    named("DROP"),     named("EXECUTE"),    named("FLUSH"),   named("GET"),
    named("GRANT"),    named("HANDLER"),    named("HELP"),    named("IMPORT"),
    named("INSERT"),   named("INSTALL"),    named("KILL"),    named("LOAD"),
    named("LOCK"),     named("OPTIMIZE"),   named("PREPARE"), named("PURGE"),
    named("RELEASE"),  named("RENAME"),     named("REPAIR"),  named("REPLACE"),
    named("RESET"),    named("RESIGNAL"),   named("RESTART"), named("REVOKE"),
    named("ROLLBACK"), named("SAVEPOINT"),  named("SET"),     named("SHUTDOWN"),
    named("SIGNAL"),   named("START"),      named("STOP"),    named("TABLE"),
    named("TRUNCATE"), named("UNINSTALL"),  named("UNLOCK"),  named("UPDATE"),
    named("USE"),      named("VALUES"),     named("XA"),
};

const char* statement_kind(const Token& token) noexcept {
    for (const NamedKeyword& keyword : kStatementKeywords)
        if (is_word(token, keyword.key)) return keyword.text;
    return kUnclassified;
}

// ---- calls ---------------------------------------------------------------------------------

// The servers a row of the function table names.
enum Servers : unsigned char { kNone = 0, kMariaDB = 1, kMySQL = 2, kBoth = 3 };
constexpr Servers servers_of(const SessionDialect& dialect) noexcept {
    return dialect.mariadb ? kMariaDB : kMySQL;
}

// Case-insensitive equality of a word with an upper-case name.
constexpr bool same_name(const char* word, size_t length, const char* name) noexcept {
    for (size_t i = 0; i < length; ++i)
        if (name[i] == '\0' || kWordBytes.upper[static_cast<unsigned char>(word[i])] !=
                                   static_cast<unsigned char>(name[i]))
            return false;
    return name[length] == '\0';
}
constexpr size_t name_length(const char* name) noexcept {
    size_t n = 0;
    while (name[n] != '\0') ++n;
    return n;
}

struct HarmlessFunction {
    const char* name;
    WordKey key;  // of the name's first sixteen bytes
    size_t length;
    Servers on;       // the servers that have it
    Servers by_name;  // the servers that read it as the built-in only with `(` at once (or
                      // after spaces under IGNORE_SPACE), as their lexers do for a list of names
};
constexpr WordKey key_of_prefix(const char* name) noexcept {
    WordKey key{0, 0};
    for (size_t i = 0; i < 16 && name[i] != '\0'; ++i)
        add_to_key(key, i, static_cast<unsigned char>(name[i]));
    return key;
}
constexpr HarmlessFunction harmless(const char* name, Servers on, Servers by_name) noexcept {
    return {name, key_of_prefix(name), name_length(name), on, by_name};
}
constexpr HarmlessFunction kHarmlessFunctions[] = {
#define FUNCTION(name, on, by_name) harmless(#name, on, by_name),
#include "function_table.def"
#undef FUNCTION
};

const HarmlessFunction* harmless_function(const Token& word, Servers server) noexcept {
    size_t length = size_t(word.end - word.start);
    WordKey key = word_key(word.start, length < 16 ? length : 16);
    for (const HarmlessFunction& function : kHarmlessFunctions)
        if (function.key == key && function.length == length && (function.on & server) &&
            (length <= 16 || same_name(word.start + 16, length - 16, function.name + 16)))
            return &function;
    return nullptr;
}

// Keywords of both servers that a `(` may follow where no function is called: reserved words,
// and words such as DATETIME and ANY that the grammar reads only as themselves. The servers
// never read one as a function's name, so no stored function is reached through them.
constexpr WordKey kNoCallWords[] = {
    key_of("ALL"),           key_of("AND"),         key_of("ANY"),      key_of("AS"),
    key_of("BETWEEN"),       key_of("BIGINT"),      key_of("BINARY"),   key_of("BY"),
    key_of("CASE"),          key_of("DATETIME"),    key_of("DEC"),      key_of("DECIMAL"),
    key_of("DISTINCT"),      key_of("DISTINCTROW"), key_of("DIV"),      key_of("DOUBLE"),
    key_of("ELSE"),          key_of("EXCEPT"),      key_of("EXISTS"),   key_of("FLOAT"),
    key_of("FROM"),          key_of("GROUP"),       key_of("HAVING"),   key_of("IN"),
    key_of("INDEX"),         key_of("INT"),         key_of("INTEGER"),  key_of("INTERSECT"),
    key_of("JOIN"),          key_of("KEY"),         key_of("LIKE"),     key_of("NCHAR"),
    key_of("NOT"),           key_of("NUMERIC"),     key_of("ON"),       key_of("OR"),
    key_of("OVER"),          key_of("PARTITION"),   key_of("REAL"),     key_of("REGEXP"),
    key_of("RLIKE"),         key_of("SELECT"),      key_of("SMALLINT"), key_of("SOME"),
    key_of("STRAIGHT_JOIN"), key_of("THEN"),        key_of("TINYINT"),  key_of("UNION"),
    key_of("USING"),         key_of("VARBINARY"),   key_of("VARCHAR"),  key_of("WHEN"),
    key_of("WHERE"),         key_of("XOR"),
};
bool no_call_word(const Token& word) noexcept {
    for (const WordKey& key : kNoCallWords)
        if (is_word(word, key)) return true;
    return false;
}

// What an open parenthesis holds, as far as the call rule needs to know.
enum class Frame : unsigned char { kPlain, kJsonTable, kColumns };
constexpr int kMaxDepth = 64;

// What a word inside a read has started, decided by the token after it.
enum class Pending { kNone, kInto, kFor, kLock, kNext, kNextValue };

enum class State {
    kHead,     // before the first keyword, or after `(` there, or where a query must begin
    kExplain,  // after EXPLAIN/DESCRIBE/DESC: options, then a query or a table
    kFormat,   // after EXPLAIN FORMAT: `=` and the format's name
    kWith,     // inside WITH's list of common table expressions
    kRead,     // the body of a read statement
};

StatementVerdict refuse(const char* kind) noexcept { return {false, kind}; }

StatementVerdict classify(const char* text, size_t length, const SessionDialect& dialect) noexcept {
    Lexer lexer(text, length, dialect);
    Servers server = servers_of(dialect);
    State state = State::kHead;
    bool queries_only = false;  // at kHead: only SELECT or WITH may begin here
    const char* kind = nullptr;
    int depth = 0;
    int with_depth = 0;           // the depth WITH stands at; its main statement is there
    bool closed_to_with = false;  // the last token was a `)` back at with_depth
    int format_step = 0;
    Frame frames[kMaxDepth];  // frames[d - 1]: what the `(` at depth d holds
    Pending pending = Pending::kNone;
    Token last = {TokenType::kEnd, {0, 0}, nullptr, nullptr, Gap::kNone};
    bool last_after_dot = false;     // the token before `last` was a `.`
    bool last_after_as = false;      // ... was AS
    const char* chain_start = text;  // where the qualified name that `last` ends starts
    bool ended = false;              // a `;` was seen
    bool any = false;                // a token other than `;` was seen
    auto begin_with = [&] {
        state = State::kWith;
        with_depth = depth;
        closed_to_with = false;
    };
    for (;;) {
        Token t = lexer.next();
        if (t.type == TokenType::kError) return refuse(lexer.error_kind());
        if (t.type == TokenType::kEnd) break;
        Token previous = last;
        bool previous_after_dot = last_after_dot;
        bool previous_after_as = last_after_as;
        last_after_dot = last.type == TokenType::kDot;
        last_after_as = is_word(last, kAs);
        last = t;
        bool named = t.type == TokenType::kWord || t.type == TokenType::kName;
        if ((named || t.type == TokenType::kAt) && !last_after_dot) chain_start = t.start;
        if (ended) return refuse("several statements");
        if (t.type == TokenType::kAssign) return refuse("variable assignment");

        switch (pending) {
            case Pending::kNone:
                break;
            case Pending::kInto:
                if (is_word(t, kOutfile)) return refuse("INTO OUTFILE");
                if (is_word(t, kDumpfile)) return refuse("INTO DUMPFILE");
                if (t.type == TokenType::kAt) return refuse("INTO @var");
                return refuse("INTO");
            case Pending::kFor:
                if (is_word(t, kUpdate)) return refuse("FOR UPDATE");
                if (is_word(t, kShare)) return refuse("FOR SHARE");
                break;
            case Pending::kLock:
                if (is_word(t, kIn)) return refuse("LOCK IN SHARE MODE");
                break;
            case Pending::kNext:
                if (is_word(t, kValue)) {
                    pending = Pending::kNextValue;
                    continue;
                }
                break;
            case Pending::kNextValue:
                if (is_word(t, kFor)) return refuse("NEXT VALUE FOR");
                break;
        }
        pending = Pending::kNone;

        if (t.type == TokenType::kSemicolon) {
            ended = true;
            continue;
        }
        any = true;
        int depth_before = depth;
        if (t.type == TokenType::kOpen) {
            Frame frame = Frame::kPlain;
            bool body = state == State::kRead || state == State::kWith;
            if (body && (previous.type == TokenType::kWord || previous.type == TokenType::kName)) {
                Frame enclosing = depth > 0 ? frames[depth - 1] : Frame::kPlain;
                bool in_json_table = enclosing == Frame::kJsonTable || enclosing == Frame::kColumns;
                bool bare = previous.type == TokenType::kWord && !previous_after_dot;
                if (previous_after_as) {
                    // a column list or a type: what follows AS is never a call
                } else if (state == State::kWith && depth == with_depth) {
                    // a common table expression's name and its column list
                } else if (in_json_table && bare && is_word(previous, kColumns)) {
                    frame = Frame::kColumns;
                } else if (bare && no_call_word(previous)) {
                    // a keyword's parenthesis: IN (...), OVER (...), a type's length
                } else {
                    // A call. A quoted or qualified name reaches a stored function, or a
                    // built-in whose every call the table would pass bare: refused. A bare name
                    // is a built-in of the table, written as its server reads it as one.
                    const HarmlessFunction* function =
                        bare ? harmless_function(previous, server) : nullptr;
                    bool spaced =
                        t.gap == Gap::kComment || (t.gap == Gap::kSpace && !dialect.ignore_space);
                    if (!function || (spaced && (function->by_name & server)))
                        return {false, nullptr, chain_start, size_t(previous.end - chain_start)};
                    if (is_word(previous, kJsonTable)) frame = Frame::kJsonTable;
                }
            }
            if (depth == kMaxDepth) return refuse("nested too deeply");
            frames[depth++] = frame;
        }
        if (t.type == TokenType::kClose && --depth < 0) return refuse(kUnclassified);

        switch (state) {
            case State::kHead:
                if (t.type == TokenType::kOpen) {
                    queries_only = true;
                } else if (is_word(t, kSelect)) {
                    state = State::kRead;
                    if (!kind) kind = "SELECT";
                } else if (is_word(t, kWith)) {
                    begin_with();
                    if (!kind) kind = "SELECT";
                } else if (queries_only || t.type != TokenType::kWord) {
                    return refuse(t.type == TokenType::kWord ? statement_kind(t) : kUnclassified);
                } else if (is_word(t, kShow)) {
                    state = State::kRead;
                    kind = "SHOW";
                } else if (is_word(t, kExplain)) {
                    state = State::kExplain;
                    kind = "EXPLAIN";
                } else if (is_word(t, kDescribe)) {
                    state = State::kExplain;
                    kind = "DESCRIBE";
                } else if (is_word(t, kDesc)) {
                    state = State::kExplain;
                    kind = "DESC";
                } else {
                    return refuse(statement_kind(t));
                }
                continue;

            case State::kExplain:
                // EXPLAIN of a query: the query's own head decides, as a statement's would.
                if (t.type == TokenType::kOpen) {
                    state = State::kHead;
                    queries_only = true;
                    continue;
                }
                if (is_word(t, kSelect)) {
                    state = State::kRead;
                    continue;
                }
                if (is_word(t, kWith)) {
                    begin_with();
                    continue;
                }
                if (t.type == TokenType::kWord) {
                    // EXPLAIN ANALYZE runs the statement it explains.
                    if (is_word(t, kAnalyze)) return refuse("EXPLAIN ANALYZE");
                    if (is_word(t, kDelete) || is_word(t, kUpdate) || is_word(t, kInsert) ||
                        is_word(t, kReplace))
                        return refuse("EXPLAIN of a write");
                    if (is_word(t, kInto)) {
                        pending = Pending::kInto;
                        continue;
                    }
                    // FOR CONNECTION, and MySQL's TABLE and VALUES: not among the reads passed.
                    if (is_word(t, kFor) || is_word(t, kTable) || is_word(t, kValues))
                        return refuse(kUnclassified);
                    if (is_word(t, kExtended) || is_word(t, kPartitions)) continue;
                    if (is_word(t, kFormat)) {
                        state = State::kFormat;
                        format_step = 0;
                        continue;
                    }
                }
                if (t.type == TokenType::kWord || t.type == TokenType::kName ||
                    t.type == TokenType::kLiteral) {
                    state = State::kRead;  // DESCRIBE of a table: its name, a column or pattern
                    continue;
                }
                return refuse(kUnclassified);

            case State::kFormat:
                if (format_step == 0 && t.type == TokenType::kEquals) {
                    format_step = 1;
                    continue;
                }
                if (format_step == 1 && t.type == TokenType::kWord) {
                    state = State::kExplain;
                    continue;
                }
                return refuse(kUnclassified);

            case State::kWith:
            case State::kRead:
                break;
        }

        // Inside a read: the constructs that make one write, lock or reach beyond the statement.
        if (t.type == TokenType::kWord) {
            if (is_word(t, kInto)) {
                pending = Pending::kInto;
            } else if (is_word(t, kFor)) {
                pending = Pending::kFor;
            } else if (is_word(t, kLock)) {
                pending = Pending::kLock;
            } else if (is_word(t, kNext)) {
                pending = Pending::kNext;
            }
        }

        if (state == State::kWith) {
            // The main statement is the first word at WITH's depth right after a `)` that closed
            // a column list or a body there, other than the AS that follows a column list.
            if (depth_before == with_depth && closed_to_with) {
                if (t.type == TokenType::kOpen) {
                    state = State::kHead;
                    queries_only = true;
                } else if (is_word(t, kSelect)) {
                    state = State::kRead;
                } else if (t.type == TokenType::kWord && !is_word(t, kAs)) {
                    return refuse(statement_kind(t));
                } else if (t.type != TokenType::kWord && t.type != TokenType::kComma) {
                    return refuse(kUnclassified);
                }
            }
            closed_to_with = t.type == TokenType::kClose && depth == with_depth;
        }
    }
    if (pending == Pending::kInto) return refuse("INTO");
    if (!any) return refuse("empty statement");
    if (state != State::kRead || depth != 0) return refuse(kUnclassified);
    return {true, kind};
}

}  // namespace

StatementVerdict check_statement(const char* text, size_t length,
                                 const SessionDialect& dialect) noexcept {
    if (dialect.unread) return refuse("unsupported sql_mode");
    return classify(text, length, dialect);
}

// ---- the session's dialect -----------------------------------------------------------------

namespace {

// What a name of sql_mode does to the reading of a statement.
enum ModeEffect : unsigned char {
    kNoEffect,     // a mode of data and DDL (STRICT_TRANS_TABLES, NO_ZERO_DATE, ...) or of the
                   // grammar that leaves every token where it was (PIPES_AS_CONCAT,
                   // HIGH_NOT_PRECEDENCE, REAL_AS_FLOAT)
    kAnsiQuotes,   // ANSI_QUOTES
    kNoEscapes,    // NO_BACKSLASH_ESCAPES
    kIgnoreSpace,  // IGNORE_SPACE
    kAnsiLike,     // the combinations that hold ANSI_QUOTES and IGNORE_SPACE (the servers list
                   // their parts too)
    kUnread,       // MariaDB's ORACLE (another parser) and MSSQL
};
struct ModeName {
    const char* name;
    ModeEffect effect;
};
constexpr ModeName kModeNames[] = {
    {"ALLOW_INVALID_DATES", kNoEffect},
    {"ANSI", kAnsiLike},
    {"ANSI_QUOTES", kAnsiQuotes},
    {"DB2", kAnsiLike},
    {"EMPTY_STRING_IS_NULL", kNoEffect},
    {"ERROR_FOR_DIVISION_BY_ZERO", kNoEffect},
    {"HIGH_NOT_PRECEDENCE", kNoEffect},
    {"IGNORE_BAD_TABLE_OPTIONS", kNoEffect},
    {"IGNORE_SPACE", kIgnoreSpace},
    {"MAXDB", kAnsiLike},
    {"MSSQL", kUnread},
    {"MYSQL323", kNoEffect},
    {"MYSQL40", kNoEffect},
    {"NO_AUTO_CREATE_USER", kNoEffect},
    {"NO_AUTO_VALUE_ON_ZERO", kNoEffect},
    {"NO_BACKSLASH_ESCAPES", kNoEscapes},
    {"NO_DIR_IN_CREATE", kNoEffect},
    {"NO_ENGINE_SUBSTITUTION", kNoEffect},
    {"NO_FIELD_OPTIONS", kNoEffect},
    {"NO_KEY_OPTIONS", kNoEffect},
    {"NO_TABLE_OPTIONS", kNoEffect},
    {"NO_UNSIGNED_SUBTRACTION", kNoEffect},
    {"NO_ZERO_DATE", kNoEffect},
    {"NO_ZERO_IN_DATE", kNoEffect},
    {"ONLY_FULL_GROUP_BY", kNoEffect},
    {"ORACLE", kUnread},
    {"PAD_CHAR_TO_FULL_LENGTH", kNoEffect},
    {"PIPES_AS_CONCAT", kNoEffect},
    {"POSTGRESQL", kAnsiLike},
    {"REAL_AS_FLOAT", kNoEffect},
    {"SIMULTANEOUS_ASSIGNMENT", kNoEffect},
    {"STRICT_ALL_TABLES", kNoEffect},
    {"STRICT_TRANS_TABLES", kNoEffect},
    {"TIME_ROUND_FRACTIONAL", kNoEffect},
    {"TIME_TRUNCATE_FRACTIONAL", kNoEffect},
    {"TRADITIONAL", kNoEffect},
};

void apply_mode(const char* name, size_t length, SessionDialect* dialect) noexcept {
    for (const ModeName& mode : kModeNames) {
        if (!same_name(name, length, mode.name)) continue;
        switch (mode.effect) {
            case kNoEffect:
                return;
            case kAnsiQuotes:
                dialect->ansi_quotes = true;
                return;
            case kNoEscapes:
                dialect->no_backslash_escapes = true;
                return;
            case kIgnoreSpace:
                dialect->ignore_space = true;
                return;
            case kAnsiLike:
                dialect->ansi_quotes = dialect->ignore_space = true;
                return;
            case kUnread:
                break;
        }
        break;
    }
    dialect->unread = true;
}

bool holds(const char* text, size_t length, const char* part) noexcept {
    size_t n = name_length(part);
    for (size_t i = 0; i + n <= length; ++i)
        if (same_name(text + i, n, part)) return true;
    return false;
}

}  // namespace

SessionDialect read_dialect(const char* sql_mode, size_t mode_length, const char* version,
                            size_t version_length) noexcept {
    SessionDialect dialect;
    dialect.mariadb = holds(version, version_length, "MARIADB");
    const char* end = sql_mode + mode_length;
    for (const char* p = sql_mode; p < end;) {
        const char* comma = p;
        while (comma < end && *comma != ',') ++comma;
        if (comma > p) apply_mode(p, size_t(comma - p), &dialect);
        p = comma + 1;
    }
    return dialect;
}

unsigned dialect_code(const SessionDialect& dialect) noexcept {
    return unsigned(dialect.mariadb) | unsigned(dialect.ansi_quotes) << 1 |
           unsigned(dialect.no_backslash_escapes) << 2 | unsigned(dialect.ignore_space) << 3 |
           unsigned(dialect.unread) << 4;
}

SessionDialect dialect_of_code(unsigned code) noexcept {
    SessionDialect dialect;
    dialect.mariadb = code & 1;
    dialect.ansi_quotes = code & 2;
    dialect.no_backslash_escapes = code & 4;
    dialect.ignore_space = code & 8;
    dialect.unread = code & 16;
    return dialect;
}
