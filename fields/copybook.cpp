// The copybook reader: source lines to tokens, tokens to items, items to
// their layout.
#include "copybook.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// ---- Pass 1 ----

bool blank(char c)
{
    // Blanks are space, tab, form feed and vertical tab. They separate words and are skipped
    // between tokens, so a tab inside a word ends it.
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

// A period, comma or semicolon followed by a blank or the end of the text
// separates; elsewhere it belongs to the word (PIC 9,999.99).
bool separator_at(std::string_view text, std::size_t i)
{
    // Example: in "PIC 9,999.99." the comma and the first period are followed by digits and stay
    // in the word. The last period is at the end of the text, so it separates.
    char c = text[i];
    if (c != '.' && c != ',' && c != ';')
        return false;
    return i + 1 == text.size() || blank(text[i + 1]);
}

// Words are upper-cased so that clause and data names compare without regard to case. Literal text
// keeps its case, since scan_literal never calls this. The cast to unsigned char keeps bytes above
// 0x7F out of the negative values std::toupper does not take.
std::string upper(std::string_view word)
{
    std::string result(word);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

// A piece of a line to scan, with the column of its first character, so that tokens carry columns
// of the source line. Fixed-format text starts at column 8 and free-format text at column 1.
struct line_text {
    std::string_view text;
    std::size_t first_column; // column of text[0], from 1
};

// State kept across lines: tokens and error belong to the caller. open_literal and quote carry a
// literal that ran past the end of its line, which only a continuation line may finish.
struct tokenizer {
    std::vector<copybook_token>& tokens;
    copybook_error& error;
    bool open_literal = false;
    char quote = 0;
    // Records where the problem is and returns false, so a line visitor can return state.fail(...)
    // and stop the walk over the lines.
    bool fail(int line, int column, std::string message)
    {
        error = {line, column, std::move(message)};
        return false;
    }
};

// Reads a quoted literal from text[i] (just after its opening quote, or at
// the start of a continued piece) into token. Returns the index after it.
std::size_t scan_literal(tokenizer& state, std::string_view text, std::size_t i,
                         copybook_token& token)
{
    // Copies characters into the token up to a single closing quote of the kind that opened it.
    while (i < text.size()) {
        if (text[i] == state.quote) {
            // Two quotes in a row stand for one quote character in the literal: 'IT''S' gives
            // IT'S.
            if (i + 1 < text.size() && text[i + 1] == state.quote) {
                token.text += state.quote;
                i += 2;
                continue;
            }
            state.open_literal = false;
            return i + 1;
        }
        token.text += text[i++];
    }
    // Running off the end leaves the literal open and last in tokens. A continuation line can then
    // append to it, and any other next line, or the end of the source, reports it as unclosed.
    state.open_literal = true;
    return i;
}

// Appends the tokens of one piece of a line and returns false, with error set, on a literal that
// is not closed or not continued properly. A "*>" ends the piece early.
bool scan_text(tokenizer& state, line_text piece, int line, bool continuation)
{
    std::string_view text = piece.text;
    std::size_t i = 0;
    auto column = [&](std::size_t at) { return static_cast<int>(piece.first_column + at); };
    // A continuation line (indicator '-') first finishes what the line before left: the rest of an
    // open literal, or the rest of the last word, glued on without a blank.
    if (continuation) {
        while (i < text.size() && blank(text[i]))
            ++i;
        // An all-blank continuation line changes nothing, and an open literal stays open.
        if (i == text.size())
            return true;
        if (state.open_literal) {
            // The continued part of a literal begins with its quote again, and the characters
            // after that quote join the same token.
            if (text[i] != state.quote)
                return state.fail(line, column(i), "a continued literal must go on after a quote");
            i = scan_literal(state, text, i + 1, state.tokens.back());
        } else if (!state.tokens.empty() && state.tokens.back().kind == TOKEN_WORD) {
            // The word of the line before goes on.
            std::size_t start = i;
            while (i < text.size() && !blank(text[i]) && !separator_at(text, i) &&
                   text[i] != '\'' && text[i] != '"')
                ++i;
            // Example: "05 CUSTOMER-NA" followed by the continuation "ME PIC X." gives the single
            // word CUSTOMER-NAME.
            state.tokens.back().text += upper(text.substr(start, i - start));
        }
    } else if (state.open_literal) {
        // A line that is not a continuation cannot begin while a literal is open. The error points
        // at where the literal began, not at this line.
        const copybook_token& literal = state.tokens.back();
        return state.fail(literal.line, literal.column,
                          "a literal is not closed at the end of its line");
    }
    while (i < text.size()) {
        char c = text[i];
        if (blank(c)) {
            ++i;
            continue;
        }
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '>')
            return true; // a comment to the end of the line
        // Commas and semicolons are dropped as separators. Only the period becomes a token, since
        // it ends an entry.
        if (separator_at(text, i)) {
            if (c == '.')
                state.tokens.push_back({TOKEN_PERIOD, ".", line, column(i)});
            ++i;
            continue;
        }
        // A quote opens a literal whose text starts empty. The opening quote is kept, so the other
        // kind of quote can appear inside the literal.
        if (c == '\'' || c == '"') {
            state.quote = c;
            state.tokens.push_back({TOKEN_LITERAL, "", line, column(i)});
            i = scan_literal(state, text, i + 1, state.tokens.back());
            continue;
        }
        std::size_t start = i;
        // A word runs up to a blank, a separator or a quote, so AB'CD' gives the word AB followed
        // by the literal CD.
        while (i < text.size() && !blank(text[i]) && !separator_at(text, i) && text[i] != '\'' &&
               text[i] != '"')
            ++i;
        state.tokens.push_back(
            {TOKEN_WORD, upper(text.substr(start, i - start)), line, column(start)});
    }
    return true;
}

// The lines of the source, without their line ends.
template <typename Visit> bool for_each_line(std::string_view source, Visit visit)
{
    // Lines are numbered from 1. A '\n' ends a line and a '\r' just before it is dropped, so CRLF
    // and LF sources number alike.
    int number = 0;
    std::size_t start = 0;
    // A final '\n' makes no empty extra line, since the loop stops when start reaches the size.
    // The visitor stops the walk by returning false.
    while (start < source.size()) {
        std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos)
            end = source.size();
        std::string_view line = source.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!visit(line, ++number))
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

// Decides from the first line that settles the question. When no line settles it, the source is
// taken as fixed format, the card layout whose columns 1-6 hold sequence numbers.
bool copybook_is_free_format(std::string_view source)
{
    bool free_format = false;
    for_each_line(source, [&](std::string_view line, int) {
        // A line longer than a card, or an entry or a floating comment that
        // begins within the sequence area, is free format: sequence numbers
        // are longer than the level numbers 1 to 2 digits long.
        if (line.size() > 80) {
            // Returning false stops for_each_line at the first deciding line.
            free_format = true;
            return false;
        }
        std::size_t first = 0;
        while (first < line.size() && blank(line[first]))
            ++first;
        // Blank lines, and lines whose text starts at column 7 or later, fit the fixed layout and
        // settle nothing.
        if (first >= 6 || first == line.size())
            return true;
        std::size_t end = first;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            ++end;
        // A level number is 1 or 2 digits ending at a blank or the line end, e.g. "01 RECORD."
        // starting in column 1. A sequence number such as "000100" is longer and keeps the scan
        // going.
        bool level = end > first && end - first <= 2 && (end == line.size() || blank(line[end]));
        bool comment = line.substr(first, 2) == "*>";
        if (level || comment) {
            free_format = true;
            return false;
        }
        return true;
    });
    return free_format;
}

// Turns the source into tokens: upper-cased words, literals and periods, each with its line and
// column. On false, error holds the first problem and tokens holds what was read before it.
bool tokenize_copybook(std::string_view source, bool free_format,
                       std::vector<copybook_token>& tokens, copybook_error& error)
{
    tokens.clear();
    tokenizer state{tokens, error};
    int last_line = 0;
    bool ok = for_each_line(source, [&](std::string_view line, int number) {
        last_line = number;
        if (free_format)
            return scan_text(state, {line, 1}, number, false);
        // A line of at most 6 characters holds only the sequence area. It is still scanned as an
        // empty piece, so that a literal left open before it is reported.
        if (line.size() <= 6)
            return scan_text(state, {{}, 8}, number, false);
        char indicator = line[6];
        // Column 7 holds the indicator: '*' and '/' mark comment lines and 'D' or 'd' debugging
        // lines, all skipped whole.
        if (indicator == '*' || indicator == '/' || indicator == 'D' || indicator == 'd')
            return true;
        if (indicator != ' ' && indicator != '-' && indicator != '\t')
            return state.fail(number, 7,
                              std::string("unknown indicator '") + indicator + "' in column 7");
        // The text of a fixed-format line is columns 8 to 72, at most 65 characters; from column
        // 73 on is dropped. An 80-character line yields its characters 8 to 72.
        std::string_view text = line.substr(7, std::min<std::size_t>(line.size() - 7, 65));
        return scan_text(state, {text, 8}, number, indicator == '-');
    });
    // A literal still open after the last line has no line left to continue it. Column 0 marks a
    // report that points at no column.
    if (ok && state.open_literal)
        return state.fail(last_line, 0, "a literal is not closed at the end of the copybook");
    return ok;
}

namespace {

// ---- Pass 2 ----

enum usage_kind : int {
    // USAGE_INHERITED means the entry named no usage, so its group's usage applies. With none
    // above it, it is treated as DISPLAY.
    USAGE_INHERITED,
    USAGE_DISPLAY,
    USAGE_BINARY,
    USAGE_NATIVE,
    USAGE_PACKED,
    USAGE_FLOAT_SINGLE,
    USAGE_FLOAT_DOUBLE,
};

// What an entry said, kept beside its item until the layout is made.
struct entry_clauses {
    std::string picture;
    int picture_line = 0, picture_column = 0;
    usage_kind usage = USAGE_INHERITED;
    // -1 keeps "no SIGN clause" apart from every sign_mode value, so that a group's SIGN can pass
    // down to its items.
    int sign = -1;            // a sign_mode from a SIGN clause, or -1
    std::string depending_on; // the counter's name, maybe qualified
    std::string redefines;
    int line = 0, column = 0; // of the level number
};

// A cursor over the tokens, with at the index of the next token. Items go into layout and each
// item's clauses into clauses at the same index, which the later passes rely on.
struct parser {
    const std::vector<copybook_token>& tokens;
    std::size_t at = 0;
    copybook_layout& layout;
    std::vector<entry_clauses> clauses;
    copybook_error& error;

    // Check done before calling token(), since token() reads tokens[at] unchecked.
    bool done() const { return at >= tokens.size(); }
    const copybook_token& token() const { return tokens[at]; }
    bool word_is(const char* word) const
    {
        return !done() && token().kind == TOKEN_WORD && token().text == word;
    }
    bool fail(const copybook_token& where, std::string message)
    {
        error = {where.line, where.column, std::move(message)};
        return false;
    }
    // At the end of the tokens the error points at the last token. tokens is never empty here,
    // since parse_copybook stops first on an empty list.
    bool fail_here(std::string message)
    {
        if (done()) {
            const copybook_token& last = tokens.back();
            error = {last.line, last.column, std::move(message) + " at the end of the copybook"};
            return false;
        }
        return fail(token(), std::move(message));
    }
    // Optional words such as IS, TIMES or ON are passed over when present; nothing happens when
    // they are absent.
    void skip(const char* noise)
    {
        if (word_is(noise))
            ++at;
    }
};

// Only '0' to '9' count, and an empty text is not all digits.
bool all_digits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_count(parser& p, std::uint32_t& value)
{
    // With at most 9 digits the value, up to 999,999,999, always fits std::uint32_t, and
    // std::stoul cannot throw.
    if (p.done() || p.token().kind != TOKEN_WORD || !all_digits(p.token().text) ||
        p.token().text.size() > 9)
        return p.fail_here("a count is expected");
    value = static_cast<std::uint32_t>(std::stoul(p.token().text));
    ++p.at;
    return true;
}

// Words that cannot be a data name. After a level number such a word is read as the first clause,
// and a list of KEY or INDEXED BY names stops at one.
const char* const clause_words[] = {"PIC",
                                    "PICTURE",
                                    "USAGE",
                                    "DISPLAY",
                                    "COMP",
                                    "COMPUTATIONAL",
                                    "COMP-1",
                                    "COMPUTATIONAL-1",
                                    "COMP-2",
                                    "COMPUTATIONAL-2",
                                    "COMP-3",
                                    "COMPUTATIONAL-3",
                                    "COMP-4",
                                    "COMPUTATIONAL-4",
                                    "COMP-5",
                                    "COMPUTATIONAL-5",
                                    "BINARY",
                                    "PACKED-DECIMAL",
                                    "SIGN",
                                    "LEADING",
                                    "TRAILING",
                                    "OCCURS",
                                    "REDEFINES",
                                    "VALUE",
                                    "VALUES",
                                    "JUSTIFIED",
                                    "JUST",
                                    "BLANK",
                                    "SYNCHRONIZED",
                                    "SYNC",
                                    "RENAMES",
                                    "INDEXED",
                                    "ASCENDING",
                                    "DESCENDING",
                                    "EXTERNAL",
                                    "GLOBAL",
                                    "IS",
                                    "INDEX",
                                    "POINTER",
                                    "NATIONAL",
                                    "DISPLAY-1",
                                    "COMP-6",
                                    "COMPUTATIONAL-6",
                                    "FUNCTION-POINTER",
                                    "PROCEDURE-POINTER",
                                    "OBJECT",
                                    "GROUP-USAGE",
                                    "TYPEDEF",
                                    "TYPE",
                                    "DYNAMIC",
                                    "VOLATILE",
                                    "ANY",
                                    "BASED",
                                    "CONSTANT"};

// A linear search with exact matches against the already upper-cased words.
bool is_clause_word(const std::string& word)
{
    for (const char* clause : clause_words)
        if (word == clause)
            return true;
    return false;
}

// USAGE words; false for a word that is not one.
bool usage_of(const std::string& word, usage_kind& usage)
{
    // COMP, COMP-4 and BINARY share USAGE_BINARY, while COMP-5 is kept apart as USAGE_NATIVE, so
    // shape_elementary gives them different field kinds.
    struct named_usage {
        const char* word;
        usage_kind usage;
    };
    static const named_usage usages[] = {
        {"DISPLAY", USAGE_DISPLAY},
        {"COMP", USAGE_BINARY},
        {"COMPUTATIONAL", USAGE_BINARY},
        {"COMP-4", USAGE_BINARY},
        {"COMPUTATIONAL-4", USAGE_BINARY},
        {"BINARY", USAGE_BINARY},
        {"COMP-5", USAGE_NATIVE},
        {"COMPUTATIONAL-5", USAGE_NATIVE},
        {"COMP-3", USAGE_PACKED},
        {"COMPUTATIONAL-3", USAGE_PACKED},
        {"PACKED-DECIMAL", USAGE_PACKED},
        {"COMP-1", USAGE_FLOAT_SINGLE},
        {"COMPUTATIONAL-1", USAGE_FLOAT_SINGLE},
        {"COMP-2", USAGE_FLOAT_DOUBLE},
        {"COMPUTATIONAL-2", USAGE_FLOAT_DOUBLE},
    };
    for (const named_usage& entry : usages)
        if (word == entry.word) {
            usage = entry.usage;
            return true;
        }
    return false;
}

// Known usages with no field kind; they get their own message rather than "unknown usage".
bool is_unsupported_usage(const std::string& word)
{
    static const char* const words[] = {
        "INDEX",           "POINTER",          "NATIONAL",          "DISPLAY-1", "COMP-6",
        "COMPUTATIONAL-6", "FUNCTION-POINTER", "PROCEDURE-POINTER", "OBJECT"};
    for (const char* unsupported : words)
        if (word == unsupported)
            return true;
    return false;
}

// A name after DEPENDING ON or REDEFINES, with its qualifiers (OF / IN).
bool parse_reference(parser& p, std::string& name)
{
    // The first name must be a word and not a clause word, so "REDEFINES PIC" fails here rather
    // than taking PIC as a name.
    if (p.done() || p.token().kind != TOKEN_WORD || is_clause_word(p.token().text))
        return p.fail_here("a data name is expected");
    name = p.token().text;
    ++p.at;
    // IN is stored as OF: "A IN B" becomes "A OF B", the form find_item splits on.
    while (p.word_is("OF") || p.word_is("IN")) {
        ++p.at;
        if (p.done() || p.token().kind != TOKEN_WORD)
            return p.fail_here("a group name is expected after OF");
        name += " OF " + p.token().text;
        ++p.at;
    }
    return true;
}

// Words up to the next clause or the period: the names of KEY and INDEXED BY.
void skip_names(parser& p)
{
    // Stops at the period, at a literal or at any clause word, and leaves that token to the
    // caller.
    while (!p.done() && p.token().kind == TOKEN_WORD && !is_clause_word(p.token().text))
        ++p.at;
}

// Reads OCCURS n [TO m] [TIMES] [DEPENDING ON name] and any KEY and INDEXED BY phrases. It sets
// the item's bounds and marks it a table.
bool parse_occurs(parser& p, layout_item& item, entry_clauses& clauses)
{
    const copybook_token& where = p.token();
    ++p.at;
    if (!parse_count(p, item.occurs_max))
        return false;
    // Without TO the count is fixed: OCCURS 5 gives min = max = 5.
    item.occurs_min = item.occurs_max;
    bool range = false;
    if (p.word_is("TO")) {
        ++p.at;
        // With TO, the first count is the least and the second the most: OCCURS 1 TO 10 gives 1
        // and 10.
        item.occurs_min = item.occurs_max;
        if (!parse_count(p, item.occurs_max))
            return false;
        range = true;
    }
    p.skip("TIMES");
    if (p.word_is("DEPENDING")) {
        ++p.at;
        p.skip("ON");
        if (!parse_reference(p, clauses.depending_on))
            return false;
        // OCCURS 10 DEPENDING ON N, without TO, lets the count run from 0 to 10.
        if (!range)
            item.occurs_min = 0;
    } else if (range) {
        return p.fail(where, "OCCURS ... TO needs DEPENDING ON");
    }
    // OCCURS 0 fails here, and so does OCCURS 5 TO 3 DEPENDING ON N.
    if (item.occurs_max == 0 || item.occurs_min > item.occurs_max)
        return p.fail(where, "OCCURS needs at least one occurrence and TO no less than its start");
    item.occurs = true;
    // KEY and INDEXED BY phrases may come in any order and number. The loop ends at the first
    // other token, which the entry loop then reads as a clause.
    for (;;) {
        if (p.word_is("ASCENDING") || p.word_is("DESCENDING")) {
            ++p.at;
            p.skip("KEY");
            p.skip("IS");
            skip_names(p);
        } else if (p.word_is("INDEXED")) {
            ++p.at;
            p.skip("BY");
            skip_names(p);
        } else {
            return true;
        }
    }
}

// One VALUE: a literal, a figurative constant or a number, maybe after ALL.
bool skip_value(parser& p)
{
    // Skips exactly one value token. 88-level entries, whose value lists can be longer, never come
    // here, since parse_entries skips them whole.
    ++p.at;
    p.skip("IS");
    p.skip("ARE");
    p.skip("ALL");
    if (p.done() || p.token().kind == TOKEN_PERIOD)
        return p.fail_here("a value is expected");
    ++p.at;
    return true;
}

// Reads one clause at p.at and keeps what the layout needs. VALUE, JUSTIFIED, BLANK WHEN ZERO,
// EXTERNAL and GLOBAL are only passed over. Every branch either passes at least one token or
// fails, so the entry loop always advances.
bool parse_clause(parser& p, layout_item& item, entry_clauses& clauses)
{
    const copybook_token& where = p.token();
    if (where.kind != TOKEN_WORD)
        return p.fail(where, "a clause is expected, not a literal");
    const std::string& word = where.text;
    usage_kind usage;
    if (word == "PIC" || word == "PICTURE") {
        ++p.at;
        p.skip("IS");
        if (p.done() || p.token().kind != TOKEN_WORD)
            return p.fail_here("a PICTURE string is expected");
        // The PICTURE string is one word token, already upper-cased. Its position is kept, so
        // picture errors point at it rather than at the level number.
        clauses.picture = p.token().text;
        clauses.picture_line = p.token().line;
        clauses.picture_column = p.token().column;
        ++p.at;
        return true;
    }
    if (word == "USAGE") {
        ++p.at;
        p.skip("IS");
        if (p.done())
            return p.fail_here("a usage is expected");
        if (p.token().kind == TOKEN_WORD && usage_of(p.token().text, usage)) {
            clauses.usage = usage;
            ++p.at;
            return true;
        }
        if (p.token().kind == TOKEN_WORD && is_unsupported_usage(p.token().text))
            return p.fail_here("USAGE " + p.token().text + " is not supported");
        return p.fail_here("unknown usage");
    }
    // A usage may stand without the word USAGE, as in "PIC S9(5) COMP-3".
    if (usage_of(word, usage)) {
        clauses.usage = usage;
        ++p.at;
        return true;
    }
    if (is_unsupported_usage(word))
        return p.fail(where, "USAGE " + word + " is not supported");
    if (word == "SIGN" || word == "LEADING" || word == "TRAILING") {
        if (word == "SIGN") {
            ++p.at;
            p.skip("IS");
        }
        // LEADING or TRAILING may open the clause without SIGN, and SEPARATE CHARACTER is
        // optional, which gives four sign_mode values. "SIGN IS LEADING SEPARATE" gives
        // SIGN_LEADING_SEPARATE.
        bool leading = p.word_is("LEADING");
        if (!leading && !p.word_is("TRAILING"))
            return p.fail_here("LEADING or TRAILING is expected");
        ++p.at;
        bool separate = p.word_is("SEPARATE");
        if (separate) {
            ++p.at;
            p.skip("CHARACTER");
        }
        clauses.sign = leading ? (separate ? SIGN_LEADING_SEPARATE : SIGN_LEADING)
                               : (separate ? SIGN_TRAILING_SEPARATE : SIGN_TRAILING);
        return true;
    }
    if (word == "OCCURS")
        return parse_occurs(p, item, clauses);
    if (word == "REDEFINES") {
        ++p.at;
        return parse_reference(p, clauses.redefines);
    }
    if (word == "VALUE" || word == "VALUES")
        return skip_value(p);
    if (word == "JUSTIFIED" || word == "JUST") {
        ++p.at;
        p.skip("RIGHT");
        return true;
    }
    if (word == "BLANK") {
        ++p.at;
        p.skip("WHEN");
        if (!p.word_is("ZERO") && !p.word_is("ZEROS") && !p.word_is("ZEROES"))
            return p.fail_here("BLANK WHEN ZERO is expected");
        ++p.at;
        return true;
    }
    // A lone IS may come before a clause and is passed over by itself.
    if (word == "EXTERNAL" || word == "GLOBAL" || word == "IS") {
        ++p.at;
        return true;
    }
    if (word == "INDEXED") {
        ++p.at;
        p.skip("BY");
        skip_names(p);
        return true;
    }
    if (word == "SYNCHRONIZED" || word == "SYNC")
        return p.fail(where, word + " is not supported: its slack bytes depend on the compiler");
    if (word == "RENAMES")
        return p.fail(where, "RENAMES is not supported");
    // Clause words left at this point, such as TYPEDEF or BASED, are known but take no part in the
    // layout.
    if (is_clause_word(word))
        return p.fail(where, word + " is not supported");
    return p.fail(where, "unknown clause '" + word + "'");
}

// Skips through the entry's period, or to the end when there is none.
void skip_entry(parser& p)
{
    while (!p.done() && p.token().kind != TOKEN_PERIOD)
        ++p.at;
    if (!p.done())
        ++p.at;
}

// Reads every entry into layout.items in source order and links each to its parent and siblings by
// level. layout.top gets the items without a parent.
bool parse_entries(parser& p)
{
    // Open groups, innermost last; the top is the implicit record.
    std::vector<int> open;
    while (!p.done()) {
        const copybook_token& first = p.token();
        // Listing directives, with an optional period after them, are not entries.
        if (first.kind == TOKEN_WORD && (first.text == "EJECT" || first.text == "SKIP1" ||
                                         first.text == "SKIP2" || first.text == "SKIP3")) {
            ++p.at;
            if (!p.done() && p.token().kind == TOKEN_PERIOD)
                ++p.at;
            continue;
        }
        if (first.kind == TOKEN_WORD && (first.text == "COPY" || first.text == "REPLACE"))
            return p.fail(first, first.text + " is not supported: give the copybook with its "
                                              "copies in place");
        // A level number has 1 or 2 digits, so std::stoi cannot overflow, and "005" is rejected.
        if (first.kind != TOKEN_WORD || !all_digits(first.text) || first.text.size() > 2)
            return p.fail(first, "a level number is expected");
        int level = std::stoi(first.text);
        // 88 condition names describe values, not storage, so they add no item.
        if (level == 88) {
            skip_entry(p);
            continue;
        }
        if (level == 66)
            return p.fail(first, "level 66 (RENAMES) is not supported");
        // Accepts 01-49 and 77; 0 and numbers such as 50 are rejected.
        if (level < 1 || (level > 49 && level != 77))
            return p.fail(first, "level " + first.text + " is not a level number (01-49, 77, 88)");
        ++p.at;
        layout_item item;
        entry_clauses clauses;
        item.level = level;
        item.line = first.line;
        clauses.line = first.line;
        clauses.column = first.column;
        // The data name is optional. When the next word is a clause word the item is unnamed, like
        // FILLER, and describe shows it as FILLER.
        if (!p.done() && p.token().kind == TOKEN_WORD && !is_clause_word(p.token().text)) {
            if (p.token().text != "FILLER")
                item.name = p.token().text;
            ++p.at;
        }
        while (!p.done() && p.token().kind != TOKEN_PERIOD)
            if (!parse_clause(p, item, clauses))
                return false;
        // An entry that runs to the end without its period is still accepted.
        if (!p.done())
            ++p.at;

        // Its place in the tree: 01 and 77 always start a record.
        if (level == 1 || level == 77)
            open.clear();
        // Pops every open item at the new level or deeper, so the item left on top is the parent.
        // After 01 R, 05 A, 10 B, a new 05 C pops B and A and lands under R.
        while (!open.empty() && p.layout.items[open.back()].level >= level)
            open.pop_back();
        int index = static_cast<int>(p.layout.items.size());
        item.parent = open.empty() ? -1 : open.back();
        std::vector<int>& siblings =
            open.empty() ? p.layout.top : p.layout.items[item.parent].children;
        // Siblings must share a level, except where an 01 or 77 record is involved. After 05 A and
        // 10 B, an item 07 C would join A's children next to B, and is rejected.
        if (!siblings.empty() && p.layout.items[siblings.back()].level != level &&
            !(level == 1 || level == 77 || p.layout.items[siblings.back()].level == 1 ||
              p.layout.items[siblings.back()].level == 77))
            return p.fail(first, "level " + first.text +
                                     " does not match the level of the items before it");
        // clauses[i] belongs to items[i], so the parent's PICTURE is found at the parent's index.
        if (item.parent >= 0 && !p.clauses[item.parent].picture.empty())
            return p.fail(first, "an item with a PICTURE cannot have subordinate items");
        siblings.push_back(index);
        p.layout.items.push_back(std::move(item));
        p.clauses.push_back(std::move(clauses));
        // Every item, elementary or not, goes on open, since the next entry may be its child.
        open.push_back(index);
    }
    // Reached when the tokens hold only directives and 88 entries.
    if (p.layout.top.empty()) {
        p.error = {1, 0, "the copybook describes no data item"};
        return false;
    }
    return true;
}

// ---- Pass 3 ----

struct picture_shape {
    // numeric is set only for a PICTURE made of 9, S, V and P.
    bool numeric = false; // digits, S, V, P only
    bool is_signed = false;
    int digits = 0;
    int scale = 0;
    std::uint32_t positions = 0; // character positions (text)
};

// Walks the PICTURE one symbol at a time, each with an optional repeat count in parentheses,
// counting digits, positions and P scaling. It fails with problem set on a symbol or combination
// it does not take.
bool read_picture(const std::string& picture, picture_shape& shape, std::string& problem)
{
    int nines = 0, nines_after_point = 0, p_left = 0, p_right = 0;
    bool point = false, text = false, edited = false;
    std::uint64_t positions = 0;
    for (std::size_t i = 0; i < picture.size();) {
        char symbol = picture[i++];
        std::uint64_t repeat = 1;
        // CR and DB are two-letter editing symbols of two positions each; a C or D alone fails.
        if (symbol == 'C' || symbol == 'D') {
            if (i == picture.size() || picture[i] != (symbol == 'C' ? 'R' : 'B')) {
                problem = std::string("'") + symbol + "' in the PICTURE is not CR or DB";
                return false;
            }
            ++i;
            edited = true;
            positions += 2;
            continue;
        }
        if (i < picture.size() && picture[i] == '(') {
            std::size_t close = picture.find(')', i);
            std::string count =
                close == std::string::npos ? "" : picture.substr(i + 1, close - i - 1);
            // A repeat count has 1 to 6 digits and is not zero. "X(10)" repeats X ten times, while
            // "X()" and an unclosed "X(5" fail.
            if (!all_digits(count) || count.size() > 6 || std::stoul(count) == 0) {
                problem = "a repeat count in the PICTURE is not a number in parentheses";
                return false;
            }
            repeat = std::stoul(count);
            i = close + 1;
        }
        switch (symbol) {
        case 'X':
        case 'A':
            text = true;
            positions += repeat;
            break;
        case '9':
            // Counts kept in int are capped at 1000 per symbol so they cannot overflow. The 31-
            // and 18-digit limits later reject such pictures, and positions keeps the full value
            // in 64 bits.
            nines += static_cast<int>(std::min<std::uint64_t>(repeat, 1000));
            if (point)
                nines_after_point += static_cast<int>(std::min<std::uint64_t>(repeat, 1000));
            positions += repeat;
            break;
        case 'S':
            // i is already past the S, so i == 1 means S is the first symbol; repeat == 1 means it
            // has no repeat count.
            if (i != 1 || repeat != 1) {
                problem = "S must come first in the PICTURE, once";
                return false;
            }
            shape.is_signed = true;
            break;
        case 'V':
            if (point || repeat != 1) {
                problem = "V appears twice in the PICTURE";
                return false;
            }
            point = true;
            break;
        // A P before any 9 scales to the left of the digits (PIC PPP99), and a P after them to the
        // right (PIC 99PPP).
        case 'P':
            (nines == 0 ? p_left : p_right) +=
                static_cast<int>(std::min<std::uint64_t>(repeat, 1000));
            break;
        case 'Z':
        case '*':
        case '+':
        case '-':
        case '$':
        case 'B':
        case '0':
        case '/':
        case ',':
        case '.':
            edited = true;
            positions += repeat;
            break;
        case 'N':
        case 'G':
        case 'U':
        case '1':
            problem =
                std::string("PICTURE symbol ") + symbol + " (national or DBCS) is not supported";
            return false;
        case 'E':
            problem = "PICTURE symbol E (external floating point) is not supported";
            return false;
        default:
            problem = std::string("'") + symbol + "' is not a PICTURE symbol";
            return false;
        }
    }
    // 0xFFFFFF caps the positions at 16,777,215 so the count fits std::uint32_t; longer pictures
    // fail.
    if (positions > 0xFFFFFF) {
        problem = "the PICTURE is too long";
        return false;
    }
    shape.positions = static_cast<std::uint32_t>(positions);
    // In an edited picture V may mark the decimal point (PIC ZZ9V99). In a plain text picture V is
    // rejected, along with S and P.
    if (edited || text) {
        // Text, and edited numbers read as the text they hold.
        if (shape.is_signed || p_left + p_right > 0 || (point && !edited)) {
            problem = "S, V and P belong to numeric PICTUREs";
            return false;
        }
        if (positions == 0) {
            problem = "the PICTURE has no character position";
            return false;
        }
        return true;
    }
    if (nines == 0) {
        problem = "the PICTURE has no digit";
        return false;
    }
    // P's on the right cannot follow V once digits follow it, so PIC 9V9P fails.
    if (p_right > 0 && point && nines_after_point > 0) {
        problem = "P on the right of the digits cannot follow V";
        return false;
    }
    if (p_left + p_right > 32) {
        problem = "the PICTURE scales by more than 32 P's";
        return false;
    }
    shape.numeric = true;
    shape.digits = nines;
    // scale is the count of decimal places, negative for P's on the right. PIC 9(3)V99 gives 5
    // digits and scale 2, PIC 99PPP scale -3, and PIC PPP99 scale 3 + 2 = 5.
    shape.scale = p_right > 0 ? -p_right : (p_left > 0 ? p_left + nines : nines_after_point);
    return true;
}

// fail reports at the item's level number, taken from clauses at the item's index.
struct layout_maker {
    copybook_layout& layout;
    const std::vector<entry_clauses>& clauses;
    copybook_error& error;
    bool fail(int index, std::string message)
    {
        error = {clauses[index].line, clauses[index].column, std::move(message)};
        return false;
    }
};

std::string describe(const layout_item& item)
{
    return item.name.empty() ? std::string("FILLER") : item.name;
}

// The kind, size, digits, scale and sign of an elementary item.
bool shape_elementary(layout_maker& m, int index, usage_kind usage, int inherited_sign)
{
    // inherited_sign is the SIGN of an enclosing group, used only when the item has no SIGN of its
    // own.
    layout_item& item = m.layout.items[index];
    const entry_clauses& own = m.clauses[index];
    int sign = own.sign >= 0 ? own.sign : inherited_sign;
    if (usage == USAGE_FLOAT_SINGLE || usage == USAGE_FLOAT_DOUBLE) {
        // COMP-1 and COMP-2 take 4 and 8 bytes whatever the digits, so a PICTURE is rejected.
        // Their sign is set to SIGN_TRAILING.
        if (!own.picture.empty())
            return m.fail(index, describe(item) + ": COMP-1 and COMP-2 take no PICTURE");
        item.kind = FIELD_HEX_FLOAT;
        item.size = usage == USAGE_FLOAT_SINGLE ? 4 : 8;
        item.sign = SIGN_TRAILING;
        return true;
    }
    if (own.picture.empty())
        return m.fail(index, describe(item) + " has neither a PICTURE nor subordinate items");
    picture_shape shape;
    std::string problem;
    if (!read_picture(own.picture, shape, problem)) {
        m.error = {own.picture_line, own.picture_column, problem};
        return false;
    }
    // Text and edited pictures become FIELD_TEXT of one byte per position and accept only DISPLAY
    // usage.
    if (!shape.numeric) {
        if (usage != USAGE_DISPLAY && usage != USAGE_INHERITED)
            return m.fail(index, describe(item) + ": a binary, packed or floating usage needs a "
                                                  "numeric PICTURE");
        if (own.sign >= 0)
            return m.fail(index, describe(item) + ": SIGN needs a numeric PICTURE with S");
        item.kind = FIELD_TEXT;
        item.size = shape.positions;
        return true;
    }
    item.digits = shape.digits;
    item.scale = shape.scale;
    // Only the item's own SIGN is checked here. A SIGN inherited from a group does not fail on an
    // item without S, and does not apply to it, since SIGN_NONE is kept below.
    if (own.sign >= 0 && (!shape.is_signed || (usage != USAGE_DISPLAY && usage != USAGE_INHERITED)))
        return m.fail(index, describe(item) + ": SIGN needs a DISPLAY PICTURE with S");
    switch (usage) {
    case USAGE_INHERITED:
    case USAGE_DISPLAY:
        if (shape.digits > 31)
            return m.fail(index, describe(item) + ": more than 31 digits");
        item.kind = FIELD_ZONED;
        // An S picture without any SIGN clause gets SIGN_TRAILING.
        item.sign = shape.is_signed ? (sign >= 0 ? static_cast<sign_mode>(sign) : SIGN_TRAILING)
                                    : SIGN_NONE;
        // A separate sign takes one more byte: PIC S9(5) SIGN LEADING SEPARATE is 6 bytes, while
        // PIC S9(5) alone is 5.
        item.size = static_cast<std::uint32_t>(shape.digits) +
                    (item.sign == SIGN_LEADING_SEPARATE || item.sign == SIGN_TRAILING_SEPARATE);
        return true;
    case USAGE_PACKED:
        if (shape.digits > 31)
            return m.fail(index, describe(item) + ": more than 31 digits");
        item.kind = FIELD_PACKED;
        item.sign = shape.is_signed ? SIGN_TRAILING : SIGN_NONE;
        // Packed decimal holds two digits a byte plus the sign nibble: 5 digits take 5 / 2 + 1 = 3
        // bytes, and 4 digits also take 3.
        item.size = static_cast<std::uint32_t>(shape.digits / 2 + 1);
        return true;
    default:
        if (shape.digits > 18)
            return m.fail(index, describe(item) + ": a binary item holds at most 18 digits");
        item.kind = usage == USAGE_NATIVE ? FIELD_NATIVE : FIELD_BINARY;
        item.sign = shape.is_signed ? SIGN_TRAILING : SIGN_NONE;
        // 1-4 digits take 2 bytes, 5-9 take 4 and 10-18 take 8, so PIC S9(7) COMP is 4 bytes.
        item.size = shape.digits <= 4 ? 2 : shape.digits <= 9 ? 4 : 8;
        return true;
    }
}

// Appends each value of more not already in set, keeping the order of first appearance.
void add_unique(std::vector<int>& set, const std::vector<int>& more)
{
    for (int value : more)
        if (std::find(set.begin(), set.end(), value) == set.end())
            set.push_back(value);
}

// Lays out the item and what it holds from offset; moved is what moves it.
// Returns false on an error; its whole length is in `length`, and the tables
// whose counts move what follows it in `moved`.
bool lay_out(layout_maker& m, int index, std::uint32_t offset, std::vector<int>& moved,
             bool in_occurs, usage_kind usage, int sign, std::uint64_t& length);

// Places the children one after another from offset. A child with REDEFINES starts where its
// target starts, and the next ordinary child starts after the longest alternative. 05 A PIC X(4),
// 05 B REDEFINES A PIC X(6), 05 C PIC X put A and B at 0 and C at 6, for a length of 7.
bool lay_out_children(layout_maker& m, const std::vector<int>& children, std::uint32_t offset,
                      std::vector<int>& moved, bool in_occurs, usage_kind usage, int sign,
                      std::uint64_t& length)
{
    std::uint64_t cursor = offset;
    std::uint64_t area_start = offset, area_end = offset;
    // moved holds the variable tables whose counts shift an item's offset. area_moved is that set
    // at the start of the current area, which each alternative starts from. after_area gathers the
    // tables of every alternative, since any of them may shift what follows.
    std::vector<int> area_moved = moved, after_area = moved;
    int area = -1;
    for (int child : children) {
        layout_item& item = m.layout.items[child];
        const std::string& target = m.clauses[child].redefines;
        // area is the last child without REDEFINES, so several alternatives in a row can redefine
        // the same item. A name that matches only an earlier item fails.
        if (!target.empty()) {
            // The item it redefines is the area just before, at the same level.
            if (area < 0 || m.layout.items[area].name != target)
                return m.fail(child, describe(item) + " REDEFINES " + target +
                                         ", which is not the item just before it at its level");
            item.redefines = area;
            item.area = area;
            // The redefined item and each alternative all record the area's first item in area.
            m.layout.items[area].area = area;
            std::vector<int> inner = area_moved;
            std::uint64_t size = 0;
            if (!lay_out(m, child, static_cast<std::uint32_t>(area_start), inner, in_occurs, usage,
                         sign, size))
                return false;
            // The area is as long as its longest alternative.
            area_end = std::max(area_end, area_start + size);
            add_unique(after_area, inner);
            continue;
        }
        // A new area starts after the longest alternative of the last one, and is moved by every
        // table seen in that area.
        cursor = area_end;
        moved = after_area;
        area = child;
        area_start = cursor;
        area_moved = moved;
        std::uint64_t size = 0;
        std::vector<int> inner = moved;
        if (!lay_out(m, child, static_cast<std::uint32_t>(cursor), inner, in_occurs, usage, sign,
                     size))
            return false;
        area_end = cursor + size;
        after_area = inner;
        // 0xFFFFFFFF / 2 is 2,147,483,647, which keeps offsets within std::uint32_t as later items
        // are added.
        if (area_end > 0xFFFFFFFFull / 2)
            return m.fail(child, "the record is longer than 2 GiB");
    }
    // On return, moved holds the tables that shift whatever follows these children, and length the
    // span from offset to the end of the last area.
    moved = after_area;
    length = area_end - offset;
    return true;
}

// Each table is laid out at occurs_max, and moved_by names the tables whose counts shift the
// item's offset.
bool lay_out(layout_maker& m, int index, std::uint32_t offset, std::vector<int>& moved,
             bool in_occurs, usage_kind usage, int sign, std::uint64_t& length)
{
    layout_item& item = m.layout.items[index];
    const entry_clauses& own = m.clauses[index];
    item.offset = offset;
    item.moved_by = moved;
    // usage and sign pass down to the children, so a group's USAGE or SIGN applies to every item
    // under it that has none of its own.
    if (own.usage != USAGE_INHERITED)
        usage = own.usage;
    if (own.sign >= 0)
        sign = own.sign;
    // Records (01 and 77) cannot be tables.
    if (item.occurs && (item.level == 1 || item.level == 77))
        return m.fail(index, describe(item) + ": OCCURS is not allowed at level " +
                                 std::to_string(item.level));
    if (!own.depending_on.empty() && in_occurs)
        return m.fail(index, describe(item) +
                                 ": OCCURS DEPENDING ON inside another table is not supported");
    // in_occurs marks an item inside any table, the table itself included. It rejects a DEPENDING
    // ON inside a table, and resolve_counters rejects a counter inside one.
    item.in_occurs = in_occurs || item.occurs;
    if (item.children.empty()) {
        if (!shape_elementary(m, index, usage, sign))
            return false;
    } else {
        if (!own.picture.empty())
            return m.fail(index, describe(item) + ": a group has no PICTURE");
        std::vector<int> inner = moved;
        std::uint64_t size = 0;
        std::vector<int> children = item.children;
        if (!lay_out_children(m, children, offset, inner, item.in_occurs, usage, sign, size))
            return false;
        layout_item& group = m.layout.items[index];
        if (size == 0)
            return m.fail(index, describe(group) + " holds no data");
        group.size = static_cast<std::uint32_t>(size);
        // A group that is itself a table passes none of its inner tables on. There are none to
        // pass, since in_occurs rejects any DEPENDING ON inside it.
        if (item.occurs == false)
            moved = inner; // tables inside it move what follows it
    }
    layout_item& done = m.layout.items[index];
    // The item's whole length is its size times occurs_max: a 12-byte entry with OCCURS 1 TO 10
    // takes 120 bytes.
    std::uint64_t total = std::uint64_t{done.size} * done.occurs_max;
    if (total > 0xFFFFFFFFull / 2)
        return m.fail(index, describe(done) + " is longer than 2 GiB");
    length = total;
    // A variable table gets its index in layout.odos. It joins moved only after its own moved_by
    // was set, so it moves what follows it but not itself; resolve_counters fills in its counter
    // once every item has an offset.
    if (!own.depending_on.empty()) {
        done.odo = static_cast<int>(m.layout.odos.size());
        m.layout.odos.push_back({index, -1});
        moved.push_back(done.odo);
    }
    return true;
}

// Runs after layout, since each check needs the counter's offset and kind.
bool resolve_counters(layout_maker& m)
{
    for (odo_table& table : m.layout.odos) {
        const std::string& name = m.clauses[table.item].depending_on;
        int counter = find_item(m.layout, name);
        const layout_item& item = m.layout.items[table.item];
        if (counter == -1)
            return m.fail(table.item, describe(item) + " DEPENDING ON " + name + ": no such item");
        // find_item returns -2 when the name matches more than one item and -1 when it matches
        // none.
        if (counter == -2)
            return m.fail(table.item, describe(item) + " DEPENDING ON " + name +
                                          ": several items have that name; qualify it with OF");
        const layout_item& count = m.layout.items[counter];
        if (count.kind == FIELD_GROUP || count.kind == FIELD_TEXT ||
            count.kind == FIELD_HEX_FLOAT || count.scale != 0)
            return m.fail(table.item, describe(item) + " DEPENDING ON " + name +
                                          ": the count must be an integer item");
        // The counter must end at or before the table's start and lie outside every table. A
        // counter at offset 10 of size 2 serves a table at 12 but not one at 11.
        if (count.in_occurs || count.offset + count.size > item.offset)
            return m.fail(table.item, describe(item) + " DEPENDING ON " + name +
                                          ": the count must come before the table, outside any "
                                          "table");
        table.counter = counter;
        m.layout.items[table.item].depending_on = counter;
    }
    return true;
}

} // namespace

bool parse_copybook(const std::vector<copybook_token>& tokens, copybook_layout& layout,
                    copybook_error& error)
{
    // The layout is reset first, so after a failure it holds only what was built before the error.
    layout = copybook_layout{};
    if (tokens.empty()) {
        error = {1, 0, "the copybook describes no data item"};
        return false;
    }
    parser p{tokens, 0, layout, {}, error};
    if (!parse_entries(p))
        return false;
    // Several records share the record area, as alternatives.
    int first_record = -1;
    // Each 01 or 77 record after the first is given a REDEFINES of the first unless it has its
    // own, so all records start at offset 0 and the record area is as long as the longest.
    for (int index : layout.top) {
        layout_item& item = layout.items[index];
        if (item.level != 1 && item.level != 77)
            continue;
        if (first_record < 0)
            first_record = index;
        else if (p.clauses[index].redefines.empty())
            p.clauses[index].redefines = layout.items[first_record].name;
    }
    // When the first record has no name, every later 01 or 77 record now carries a REDEFINES, so
    // the check below fails on the first of them.
    layout_maker m{layout, p.clauses, error};
    // The area of the records is found by name: give the first one a name
    // no item can have when it has none.
    if (first_record >= 0 && layout.items[first_record].name.empty())
        for (int index : layout.top)
            if (index != first_record && p.clauses[index].redefines.empty() == false &&
                (layout.items[index].level == 1 || layout.items[index].level == 77))
                return m.fail(index,
                              "a record after an unnamed 01 record needs a name to redefine");
    std::vector<int> moved;
    std::uint64_t length = 0;
    std::vector<int> top = layout.top;
    // The top items are laid out like the children of one group at offset 0, with no usage or SIGN
    // to inherit.
    if (!lay_out_children(m, top, 0, moved, false, USAGE_INHERITED, -1, length))
        return false;
    // length was checked to be at most 2,147,483,647, so it fits.
    layout.length = static_cast<std::uint32_t>(length);
    // end_moved_by lists the variable tables whose counts change where the record ends.
    layout.end_moved_by = moved;
    // Counters are resolved last, since the checks need every item's offset.
    return resolve_counters(m);
}

bool read_copybook(std::string_view source, copybook_layout& layout, copybook_error& error)
{
    std::vector<copybook_token> tokens;
    // The format is judged from the source itself before tokenizing.
    if (!tokenize_copybook(source, copybook_is_free_format(source), tokens, error))
        return false;
    return parse_copybook(tokens, layout, error);
}

namespace {

// Walks the parent chain up to a top item, whose parent is -1.
bool has_ancestor_named(const copybook_layout& layout, const layout_item& item,
                        std::string_view name)
{
    for (int parent = item.parent; parent >= 0; parent = layout.items[parent].parent)
        if (layout.items[parent].name == name)
            return true;
    return false;
}

} // namespace

// Returns the index of the one named item that matches, -1 when none does and -2 when more than
// one does.
int find_item(const copybook_layout& layout, std::string_view name)
{
    // "A OF B OF C" or "C.B.A": the item, then its qualifiers.
    std::vector<std::string> parts;
    std::string qualified(name);
    // The dotted form is used only when there is no " OF ". "C.B.A" is split and each part put in
    // front, giving A, B, C, the order of "A OF B OF C".
    if (qualified.find(" OF ") == std::string::npos && qualified.find('.') != std::string::npos) {
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = qualified.find('.', start);
            parts.insert(parts.begin(), qualified.substr(start, dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
    } else {
        std::size_t start = 0;
        for (;;) {
            std::size_t of = qualified.find(" OF ", start);
            parts.push_back(qualified.substr(start, of - start));
            if (of == std::string::npos)
                break;
            start = of + 4;
        }
    }
    int found = -1;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        const layout_item& item = layout.items[i];
        // Unnamed items (FILLER) never match.
        if (item.name.empty() || item.name != parts[0])
            continue;
        bool matches = true;
        // Each qualifier must name some ancestor, at any depth and in any order, so "A OF C"
        // matches an A under B under C.
        for (std::size_t q = 1; q < parts.size() && matches; ++q)
            matches = has_ancestor_named(layout, item, parts[q]);
        if (!matches)
            continue;
        // A second match ends the search with -2.
        if (found >= 0)
            return -2;
        found = static_cast<int>(i);
    }
    return found;
}
