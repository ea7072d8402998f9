// The read-only check of one statement text: a lexer of MySQL's and MariaDB's syntax (quotes,
// escapes, backticks, comments) and a classifier over its tokens that passes one read only.
#include "statement_check.hpp"

#include <cstdint>

// Where the cost goes: one pass over the text, each byte looked at once by the lexer (a table
// lookup per byte of a word; a word's first sixteen bytes are read once more, to pack them
// upper-cased into two integers). Comparing a word with a keyword is then two integer
// comparisons: about ten per word inside a read, one per statement keyword (fifty-odd) for the
// first word only. Nothing is copied or allocated. A text whose quotes hold a backslash before
// the quote character is lexed twice more (see check_statement), which the dialect's own
// statements never need.

namespace {

constexpr const char* kUnclassified = "unclassified statement";

// How a backslash reads inside '...' and inside "...": an escape by default, a plain character
// under NO_BACKSLASH_ESCAPES, and "..." is an identifier without escapes under ANSI_QUOTES.
struct QuoteMode {
    bool single_escapes;
    bool double_escapes;
};
constexpr QuoteMode kDefaultMode{true, true};
constexpr QuoteMode kNoBackslashMode{false, false};
constexpr QuoteMode kAnsiQuotesMode{true, false};

enum class TokenType {
    kWord,
    kLiteral,
    kOpen,
    kClose,
    kComma,
    kSemicolon,
    kAssign,
    kAt,
    kEquals,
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

struct Token {
    TokenType type;
    WordKey key;  // of a kWord
};

// The keywords the classifier looks for.
constexpr WordKey kAnalyze = key_of("ANALYZE");
constexpr WordKey kAs = key_of("AS");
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

// The lexer: significant tokens one by one, comments and whitespace skipped. A refusal found
// while lexing (an executable comment, an unterminated quote) ends the text with kError.
class Lexer {
  public:
    Lexer(const char* text, size_t length, QuoteMode mode) noexcept
        : p_(text), end_(text + length), mode_(mode) {}

    Token next() noexcept {
        if (!skip_blanks()) return error();
        if (p_ == end_) return token(TokenType::kEnd);
        unsigned char c = static_cast<unsigned char>(*p_);
        if (number()) return token(TokenType::kLiteral);
        if (kWordBytes.upper[c]) {
            const char* start = p_;
            while (p_ < end_ && kWordBytes.upper[static_cast<unsigned char>(*p_)]) ++p_;
            size_t length = size_t(p_ - start);
            WordKey key = length > 16 ? kLongWord : word_key(start, length);
            // x'..' and b'..' are hex and bit literals, which end at the next quote whatever
            // the mode: no escapes, no doubled quotes.
            if (length == 1 && p_ < end_ && *p_ == '\'' && (key.low == 'X' || key.low == 'B')) {
                ++p_;
                while (p_ < end_ && *p_ != '\'') ++p_;
                if (p_ == end_) return error();
                ++p_;
                return token(TokenType::kLiteral);
            }
            return {TokenType::kWord, length > 16 ? kLongWord : key};
        }
        ++p_;
        switch (c) {
            case '\'':
                return quoted('\'', mode_.single_escapes);
            case '"':
                return quoted('"', mode_.double_escapes);
            case '`':
                return quoted('`', false);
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

    // Why the last kError was returned.
    const char* error_kind() const noexcept { return error_kind_; }
    // Whether a backslash escaped the quote character inside a quoted text: only then can the
    // other backslash modes end a quote elsewhere (a backslash before any other character, or
    // before a backslash, leaves every mode at the same place).
    bool escaped_quote() const noexcept { return escaped_quote_; }

  private:
    static Token token(TokenType type) noexcept { return {type, {0, 0}}; }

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
            if (!point && q < end_ && kWordBytes.upper[static_cast<unsigned char>(*q)] &&
                !exponent_at(q))
                return false;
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

    // After the opening quote: up to the closing one; a doubled quote stands for itself.
    Token quoted(char quote, bool escapes) noexcept {
        while (p_ < end_) {
            char c = *p_++;
            if (c == '\\' && escapes) {
                if (p_ == end_) break;
                if (*p_ == quote) escaped_quote_ = true;
                ++p_;
            } else if (c == quote) {
                if (p_ < end_ && *p_ == quote) {
                    ++p_;
                    continue;
                }
                return token(TokenType::kLiteral);
            } else if (c == '\0') {
                break;
            }
        }
        return error();
    }

    // Whitespace and the three comment forms. False (with the kind set) for an executable comment,
    // an optimizer hint, an unterminated comment or a NUL inside a comment.
    bool skip_blanks() noexcept {
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (is_space(c)) {
                ++p_;
            } else if (c == '#' || (c == '-' && end_ - p_ >= 2 && p_[1] == '-' &&
                                    opens_dash_comment(p_ + 2, end_))) {
                while (p_ < end_ && *p_ != '\n') {
                    if (*p_ == '\0') return fail(kUnclassified);
                    ++p_;
                }
            } else if (c == '/' && end_ - p_ >= 2 && p_[1] == '*') {
                const char* body = p_ + 2;
                // /*!...*/ and /*!50000...*/ run on MySQL and MariaDB, /*M!...*/ on MariaDB:
                // what they hold is part of the statement. /*+...*/ holds optimizer hints, whose
                // SET_VAR changes session variables (the time limit, sql_mode) for the statement.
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
        }
        return true;
    }
    bool fail(const char* kind) noexcept {
        error(kind);
        return false;
    }

    const char* p_;
    const char* end_;
    QuoteMode mode_;
    const char* error_kind_ = nullptr;
    bool escaped_quote_ = false;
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

// Built-ins that act beyond the statement when called: a sequence moved (MariaDB's NEXTVAL and
// SETVAL), a named lock held past the statement, a server file read.
struct EffectFunction {
    WordKey name;
    const char* kind;
};
constexpr EffectFunction kEffectFunctions[] = {
    {key_of("NEXTVAL"), "NEXTVAL()"},
    {key_of("SETVAL"), "SETVAL()"},
    {key_of("GET_LOCK"), "GET_LOCK()"},
    {key_of("LOAD_FILE"), "LOAD_FILE()"},
};

// What a word inside a read has started, decided by the token after it.
enum class Pending { kNone, kInto, kFor, kLock, kNext, kNextValue, kCall };

enum class State {
    kHead,     // before the first keyword, or after `(` there, or where a query must begin
    kExplain,  // after EXPLAIN/DESCRIBE/DESC: options, then a query or a table
    kFormat,   // after EXPLAIN FORMAT: `=` and the format's name
    kWith,     // inside WITH's list of common table expressions
    kRead,     // the body of a read statement
};

StatementVerdict refuse(const char* kind) noexcept { return {false, kind}; }

StatementVerdict classify(const char* text, size_t length, QuoteMode mode,
                          bool* escaped_quote) noexcept {
    Lexer lexer(text, length, mode);
    State state = State::kHead;
    bool queries_only = false;  // at kHead: only SELECT or WITH may begin here
    const char* kind = nullptr;
    int depth = 0;
    int with_depth = 0;           // the depth WITH stands at; its main statement is there
    bool closed_to_with = false;  // the last token was a `)` back at with_depth
    int format_step = 0;
    Pending pending = Pending::kNone;
    const char* pending_kind = nullptr;
    bool ended = false;  // a `;` was seen
    bool any = false;    // a token other than `;` was seen
    auto begin_with = [&] {
        state = State::kWith;
        with_depth = depth;
        closed_to_with = false;
    };
    for (;;) {
        Token t = lexer.next();
        *escaped_quote = lexer.escaped_quote();
        if (t.type == TokenType::kError) return refuse(lexer.error_kind());
        if (t.type == TokenType::kEnd) break;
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
            case Pending::kCall:
                if (t.type == TokenType::kOpen) return refuse(pending_kind);
                break;
        }
        pending = Pending::kNone;

        if (t.type == TokenType::kSemicolon) {
            ended = true;
            continue;
        }
        any = true;
        int depth_before = depth;
        if (t.type == TokenType::kOpen) ++depth;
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
                if (t.type == TokenType::kWord || t.type == TokenType::kLiteral) {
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
            } else {
                for (const EffectFunction& function : kEffectFunctions)
                    if (is_word(t, function.name)) {
                        pending = Pending::kCall;
                        pending_kind = function.kind;
                    }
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

StatementVerdict check_statement(const char* text, size_t length) noexcept {
    bool escaped_quote = false;
    StatementVerdict verdict = classify(text, length, kDefaultMode, &escaped_quote);
    if (!verdict.allowed || !escaped_quote) return verdict;
    // A backslash escaped a quote: under NO_BACKSLASH_ESCAPES, or with "..." an identifier under
    // ANSI_QUOTES, that quote may close the text instead, and what follows is then read as SQL.
    // The server's mode is not known here, so every reading must be a read.
    bool ignored = false;
    if (!classify(text, length, kNoBackslashMode, &ignored).allowed ||
        !classify(text, length, kAnsiQuotesMode, &ignored).allowed)
        return refuse("backslash-escaped quote");
    return verdict;
}
