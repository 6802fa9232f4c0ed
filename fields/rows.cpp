// The row plan, the CSV and JSON Lines writers, and CSV back to records.
#include "rows.h"

#include "fast_values.h"
#include "field_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace {

// State shared by the recursive walk that turns the layout's item tree into the flat list of row
// ops: build_item and build_children append to plan through add_op, and each append reads the gate
// stack and the qualified names.
struct plan_maker {
    const copybook_layout& layout;
    row_plan& plan;
    // The enclosing items that belong to a shared area (REDEFINES alternatives), outermost first.
    // build_item pushes an item on entry and pops it on exit, so every op is gated by exactly the
    // alternatives around it.
    std::vector<int> gate_stack;
    std::vector<std::string> qualified; // per item: its column name
};

// Appends one op and returns its index. The current gate stack is copied into plan.gates, and the
// op keeps the range [gates_begin, gates_end), so the writers test gates without the stack. end
// starts as the op's own index, which is right for a field; an open op gets its end from close_op.
// column stays -1 unless build_item gives the op a column.
int add_op(plan_maker& m, row_op_kind kind, int item, std::uint32_t offset, int odo,
           std::uint32_t element, bool named)
{
    row_op op{};
    op.kind = kind;
    op.item = item;
    op.offset = offset;
    op.odo = odo;
    op.element = element;
    op.named = named;
    op.gates_begin = static_cast<int>(m.plan.gates.size());
    m.plan.gates.insert(m.plan.gates.end(), m.gate_stack.begin(), m.gate_stack.end());
    op.gates_end = static_cast<int>(m.plan.gates.size());
    op.column = -1;
    int index = static_cast<int>(m.plan.ops.size());
    op.end = index;
    m.plan.ops.push_back(op);
    return index;
}

void close_op(plan_maker& m, int open, row_op_kind kind)
{
    // A copy, not a reference: add_op pushes onto plan.ops, which may reallocate and leave a
    // reference to the opening op dangling.
    const row_op opened = m.plan.ops[open];
    // The closing op repeats the opening op's item and offset. It is added while the same gates
    // are on the stack, so it has the same gates. odo is -1 because the opening op already decides
    // presence for the whole range.
    int close = add_op(m, kind, opened.item, opened.offset, -1, 0, false);
    // Pointing the open op at its close lets the writers skip an absent group or element in one
    // jump, to end + 1.
    m.plan.ops[open].end = close;
}

void build_item(plan_maker& m, int index, std::uint32_t delta, const std::string& suffix,
                bool element, int odo, std::uint32_t element_index);

// Children get no table or element index of their own. When they lie in a table element, the
// element's open op carries the count test, and skipping that op skips them.
void build_children(plan_maker& m, int index, std::uint32_t delta, const std::string& suffix)
{
    for (int child : m.layout.items[index].children)
        build_item(m, child, delta, suffix, false, -1, 0);
}

// Builds the ops for one item. delta is the byte distance added to layout offsets for the table
// elements being built, and suffix is appended to column names. element tells that the item is
// being built as one element of its own OCCURS; odo and element_index say which variable-length
// table and which element the op is counted against.
void build_item(plan_maker& m, int index, std::uint32_t delta, const std::string& suffix,
                bool element, int odo, std::uint32_t element_index)
{
    const layout_item& item = m.layout.items[index];
    // Only the item as a whole is gated, not each of its elements: elements re-enter with element
    // true, inside the gate already pushed here.
    bool gated = item.area >= 0 && !element;
    if (gated)
        m.gate_stack.push_back(index);
    const std::uint32_t offset = item.offset + delta;
    // A table becomes an array of occurs_max elements, each built again as an element. Example: a
    // 4-byte item at offset 10 with OCCURS 3 gets elements at 10, 14 and 18, with column suffixes
    // _1, _2 and _3. A table inside an element adds its own suffix, as in _2_1. An unnamed table
    // with no children makes no ops.
    if (item.occurs && !element) {
        if (!item.name.empty() || !item.children.empty()) {
            int open = add_op(m, OP_OPEN_ARRAY, index, offset, -1, 0, true);
            for (std::uint32_t e = 0; e < item.occurs_max; ++e)
                build_item(m, index, delta + e * item.size, suffix + "_" + std::to_string(e + 1),
                           true, item.odo, e);
            close_op(m, open, OP_CLOSE_ARRAY);
        }
    } else if (item.children.empty()) {
        if (!item.name.empty()) {
            // A named elementary item becomes a field and a column. Array elements get named
            // false, so JSON writes them without a key. The column name is the qualified name plus
            // the element suffix, and column_op maps the column back to its op.
            int op = add_op(m, OP_FIELD, index, offset, odo, element_index, !element);
            m.plan.ops[op].column = static_cast<int>(m.plan.columns.size());
            m.plan.columns.push_back(m.qualified[index] + suffix);
            m.plan.column_op.push_back(op);
        }
    } else if (!item.name.empty() || element) {
        int open = add_op(m, OP_OPEN_OBJECT, index, offset, odo, element_index, !element);
        build_children(m, index, delta, suffix);
        close_op(m, open, OP_CLOSE_OBJECT);
    } else {
        build_children(m, index, delta, suffix); // a FILLER group: its items are its parent's
    }
    if (gated)
        m.gate_stack.pop_back();
}

// Names that repeat are qualified by their groups until they do not.
void qualify_names(const copybook_layout& layout, std::vector<std::string>& qualified)
{
    // Each pass counts the named elementary items by their current name. Every item whose name is
    // shared is prefixed with the name of its next named ancestor, skipping unnamed groups.
    // Example: two items AMT under groups IN and OUT become IN.AMT and OUT.AMT in one pass;
    // nothing repeats after that, so the loop stops. An item whose ancestors run out keeps its
    // name, even if that name is still shared. Every change moves an ancestor up, so the loop
    // ends.
    const std::size_t count = layout.items.size();
    qualified.assign(count, {});
    std::vector<int> ancestor(count, -1); // the next group to qualify with
    for (std::size_t i = 0; i < count; ++i) {
        qualified[i] = layout.items[i].name;
        ancestor[i] = layout.items[i].parent;
    }
    for (bool changed = true; changed;) {
        changed = false;
        // Rebuilt on each pass from the names as they stand, so names qualified in the last pass
        // are counted again.
        std::map<std::string, int> seen;
        for (std::size_t i = 0; i < count; ++i)
            if (layout.items[i].children.empty() && !layout.items[i].name.empty())
                ++seen[qualified[i]];
        for (std::size_t i = 0; i < count; ++i) {
            if (!layout.items[i].children.empty() || layout.items[i].name.empty() ||
                seen[qualified[i]] < 2)
                continue;
            while (ancestor[i] >= 0 && layout.items[ancestor[i]].name.empty())
                ancestor[i] = layout.items[ancestor[i]].parent;
            if (ancestor[i] < 0)
                continue;
            qualified[i] = layout.items[ancestor[i]].name + "." + qualified[i];
            ancestor[i] = layout.items[ancestor[i]].parent;
            changed = true;
        }
    }
}

// Where text goes: a growing string (the header), or a buffer known to be
// large enough (a row).
struct string_out {
    std::string& text;
    void put(char c) { text += c; }
    void put(std::string_view more) { text.append(more); }
};

// Writes with no bound. begin_rows sizes writer.row by longest_row, and callers of write_row must
// give as much room as row_room reports.
struct buffer_out {
    char* at;
    void put(char c) { *at++ = c; }
    void put(std::string_view more)
    {
        std::memcpy(at, more.data(), more.size());
        at += more.size();
    }
};

// RFC 4180: quoted when it holds a comma, a quote or a line end.
template <typename Out> void append_csv_text(Out& out, std::string_view text)
{
    // Quotes are doubled inside a quoted value: a"b is written as "a""b". Text holding none of the
    // four characters is copied as it is.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.put(text);
        return;
    }
    out.put('"');
    for (char c : text) {
        if (c == '"')
            out.put('"');
        out.put(c);
    }
    out.put('"');
}

template <typename Out> void append_json_text(Out& out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    out.put('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // 0x10000 is above every code escaped here, so it can mark a byte that needs no escape.
        unsigned escaped = 0x10000; // none
        std::size_t length = 1;
        if (c < 0x20 || c == '"' || c == '\\') {
            escaped = c;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escaped = static_cast<unsigned char>(text[i + 1]); // C1, U+0080 to U+009F
            length = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            escaped = text[i + 2] == '\xA8' ? 0x2028 : 0x2029;
            length = 3;
        }
        if (escaped == 0x10000)
            continue;
        out.put(text.substr(plain, i - plain));
        if (c == '"' || c == '\\') {
            out.put('\\');
            out.put(static_cast<char>(c));
        } else {
            char code[6] = {'\\',
                            'u',
                            hex[escaped >> 12],
                            hex[(escaped >> 8) & 15],
                            hex[(escaped >> 4) & 15],
                            hex[escaped & 15]};
            out.put(std::string_view(code, 6));
        }
        // Skips the continuation bytes of a two- or three-byte sequence that was just written as
        // one escape.
        i += length - 1;
        plain = i + 1;
    }
    out.put(text.substr(plain));
    out.put('"');
}

// The longest row the plan can make: every text escaped at its longest.
std::size_t longest_row(const row_plan& plan, bool json)
{
    // Sums the most each op can add. That is 2 bytes for separators and brackets, and in JSON the
    // name escaped at 6 bytes a byte plus its quotes and colon. A field adds its value at its
    // longest. Example: a JSON text field named AB of size 10 adds 2 + 15 + 182 = 199 bytes. The
    // starting 8 leaves room for the row's outer braces and line end.
    const copybook_layout& layout = *plan.layout;
    std::size_t length = 8;
    for (const row_op& op : plan.ops) {
        const layout_item& item = layout.items[op.item];
        length += 2 + (json ? 6 * item.name.size() + 3 : 0);
        if (op.kind != OP_FIELD)
            continue;
        // Text: 3 UTF-8 bytes a byte, each escaped in at most 6 (CSV: doubled).
        length += item.kind == FIELD_TEXT ? std::size_t{item.size} * 18 + 2 : longest_number_text;
    }
    return length;
}

// An op is written only when every alternative around it is on in item_on.
bool gates_on(const row_plan& plan, const row_op& op, const std::vector<char>& item_on)
{
    for (int g = op.gates_begin; g < op.gates_end; ++g)
        if (!item_on[plan.gates[g]])
            return false;
    return true;
}

// An integer count from its decoded text, or -1.
long long count_from_text(std::string_view text)
{
    // Only plain digits make a count: no sign, point or space. At most 9 digits are allowed, so
    // the value stays below 10^9. Example: "007" gives 7, while "", " 7" and "-1" give -1.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    long long value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

// Each table listed in end_moved_by shortens the record by its shift, which is the bytes its
// unused elements would take. Example: a 100-byte record with a table of 5-byte elements, OCCURS
// up to 10 and holding 4, has a shift of 30 and a length of 70.
std::uint32_t record_length_after(const copybook_layout& layout,
                                  const std::vector<std::uint32_t>& shifts)
{
    std::uint32_t shortened = 0;
    for (int table : layout.end_moved_by)
        shortened += shifts[table];
    return layout.length - shortened;
}

// Decodes one field into text; -1 when it cannot be.
int decode_field(row_writer& writer, const layout_item& item, const unsigned char* bytes)
{
    // The result is the length of the text written to writer.text, which begin_rows sizes for the
    // longest value in the layout.
    if (item.kind == FIELD_TEXT)
        return decode_text(bytes, item.size, *writer.page, writer.keep_blanks, writer.text.data());
    return decode_number(shape_of(item), bytes, writer.text.data());
}

// Counts every bad value, but keeps the record number, byte offset and item of the first one only.
void tally_bad(bad_value_tally& bad, std::uint64_t record_number, std::uint64_t offset, int item)
{
    if (bad.count++ == 0) {
        bad.first_record = record_number;
        bad.first_offset = offset;
        bad.first_item = item;
    }
}

// The fields of a plain layout in column order, or false when its rows need
// the plan's walk (tables of variable length, alternatives).
bool find_plain_fields(const row_plan& plan, std::vector<plain_field>& fields)
{
    // Only a layout with no variable-length tables and no alternatives has every field at a fixed
    // offset in every record, so its rows can be written and read field by field. Fields come in
    // op order, which is column order. Both flags of each field start false, and the callers set
    // them.
    fields.clear();
    const copybook_layout& layout = *plan.layout;
    if (!layout.odos.empty() || !plan.gates.empty() || plan.columns.empty())
        return false;
    for (const row_op& op : plan.ops)
        if (op.kind == OP_FIELD)
            fields.push_back({shape_of(layout.items[op.item]), op.offset, false, false});
    return true;
}

} // namespace

void make_row_plan(const copybook_layout& layout, row_plan& plan)
{
    // Resets plan and builds it in three steps: ops and columns from the item tree with qualified
    // names, then the shared areas, then the CSV header from the columns.
    plan = row_plan{};
    plan.layout = &layout;
    plan_maker m{layout, plan, {}, {}};
    qualify_names(layout, m.qualified);
    // One record at the top is the row itself; several are its members.
    if (layout.top.size() == 1 && layout.items[layout.top[0]].level == 1 &&
        !layout.items[layout.top[0]].children.empty()) {
        // Example: a single 01 record with children gives columns for its children only, so the
        // record's own name is neither a column prefix nor a JSON key around the row.
        build_children(m, layout.top[0], 0, "");
    } else {
        for (int index : layout.top)
            build_item(m, index, 0, "", false, -1, 0);
    }
    // An item whose area is its own index opens an area. Its members are every item with that
    // area, itself included, in layout order. An area's index in plan.areas is what a segment rule
    // keeps in governed.
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        if (layout.items[i].area != static_cast<int>(i))
            continue;
        shared_area area;
        area.first = static_cast<int>(i);
        for (std::size_t k = 0; k < layout.items.size(); ++k)
            if (layout.items[k].area == static_cast<int>(i))
                area.members.push_back(static_cast<int>(k));
        plan.areas.push_back(area);
    }
    // Column names are quoted like any CSV text, so a reader that unquotes the header gets
    // plan.columns back, which is what header_matches compares against.
    for (std::size_t c = 0; c < plan.columns.size(); ++c) {
        if (c > 0)
            plan.header += ',';
        string_out header{plan.header};
        append_csv_text(header, plan.columns[c]);
    }
}

namespace {

// Counts, in 64 bits, the ops build_item can make for an item. A leaf counts 1 and a group 2 plus
// its children's; the total is multiplied by occurs_max, plus 2 for a table's array. Example: a
// table of 3 elements, each a group of two leaves, gives (2 + 2) * 3 + 2 = 14. Unnamed items are
// counted too, so the plan can be smaller.
std::uint64_t item_plan_size(const copybook_layout& layout, int index)
{
    const layout_item& item = layout.items[index];
    std::uint64_t one = 1;
    if (!item.children.empty()) {
        one = 2;
        for (int child : item.children)
            one += item_plan_size(layout, child);
    }
    return one * item.occurs_max + (item.occurs ? 2 : 0);
}

} // namespace

std::uint64_t row_plan_size(const copybook_layout& layout)
{
    // make_row_plan may build fewer ops than this sum, for example for a single 01 record, whose
    // own open and close it leaves out.
    std::uint64_t size = 0;
    for (int index : layout.top)
        size += item_plan_size(layout, index);
    return size;
}

bool parse_segment_rule(const char* text, const row_plan& plan, segment_rule& rule,
                        std::string& problem)
{
    // Parses FIELD:VALUE=GROUP[,VALUE=GROUP...]. FIELD must name one elementary item outside any
    // table, and each GROUP must name one item in a shared area. A find_item result of -2 is
    // reported as a name that several items share. The split uses the last '=', so a value may
    // hold '=' and may be empty. Example: TYPE:A=REC-A,B=REC-B gives values A and B, groups REC-A
    // and REC-B, and governed holding each of their areas once.
    rule = segment_rule{};
    const copybook_layout& layout = *plan.layout;
    std::string_view value(text);
    std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        problem = "FIELD:VALUE=GROUP is expected";
        return false;
    }
    std::string field(value.substr(0, colon));
    rule.field = find_item(layout, field);
    if (rule.field < 0 || !layout.items[rule.field].children.empty() ||
        layout.items[rule.field].in_occurs) {
        problem = rule.field == -2 ? "several items are named " + field
                                   : "the copybook has no field " + field + " outside tables";
        return false;
    }
    std::string_view rest = value.substr(colon + 1);
    // The second condition makes an empty list after the colon fail as a choice without '=',
    // rather than give a rule with no values.
    while (!rest.empty() || rule.values.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view choice = rest.substr(0, comma);
        std::size_t equals = choice.rfind('=');
        if (equals == std::string_view::npos || equals + 1 == choice.size()) {
            problem = "VALUE=GROUP is expected in '" + std::string(choice) + "'";
            return false;
        }
        std::string group(choice.substr(equals + 1));
        int item = find_item(layout, group);
        if (item < 0 || layout.items[item].area < 0) {
            problem = item == -2 ? "several items are named " + group
                                 : group + " is not an item that REDEFINES or is redefined";
            return false;
        }
        rule.values.emplace_back(choice.substr(0, equals));
        rule.groups.push_back(item);
        for (std::size_t a = 0; a < plan.areas.size(); ++a)
            if (plan.areas[a].first == layout.items[item].area &&
                std::find(rule.governed.begin(), rule.governed.end(), static_cast<int>(a)) ==
                    rule.governed.end())
                rule.governed.push_back(static_cast<int>(a));
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    return true;
}

void begin_rows(row_writer& writer, const row_plan& plan, const text_page& page, row_format format,
                bool keep_blanks, bool crlf, const segment_rule* segment)
{
    // The writer keeps pointers to plan, page and segment, so they must outlive its use. Every
    // item starts on, and counts and shifts start at 0.
    writer.plan = &plan;
    writer.page = &page;
    writer.format = format;
    writer.keep_blanks = keep_blanks;
    writer.crlf = crlf;
    writer.segment = segment;
    writer.counts.assign(plan.layout->odos.size(), 0);
    writer.shifts.assign(plan.layout->odos.size(), 0);
    writer.item_on.assign(plan.layout->items.size(), 1);
    writer.bad = {};
    // Room for the longest value: a number, or a text at 3 bytes a byte.
    std::size_t room = longest_number_text;
    for (const layout_item& item : plan.layout->items)
        if (item.kind == FIELD_TEXT)
            room = std::max(room, std::size_t{item.size} * 3 + 1);
    writer.text.assign(room, '\0');
    // The row buffer gets the longest row plus 64 bytes; row_room reports its size.
    writer.row.assign(longest_row(plan, format == ROWS_JSON) + 64, '\0');
    // The field-by-field path serves only CSV rows of a plain layout with no segment rule. An
    // empty writer.plain sends every row through the plan's walk.
    if (format != ROWS_CSV || segment != nullptr || !find_plain_fields(plan, writer.plain))
        writer.plain.clear();
    for (plain_field& field : writer.plain)
        field.fast = decodes_fast(field.shape);
    // A byte is plain when it decodes to one UTF-8 byte that is not NUL and needs no CSV quoting;
    // its character is kept. NUL marks every other byte, and put_plain_text sends those to the
    // full decoder.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(page.encoder.utf8[byte] & 0xFF);
        const bool plain = page.encoder.length[byte] == 1 && c != '\0' && c != ',' && c != '"' &&
                           c != '\r' && c != '\n';
        writer.plain_text[byte] = plain ? c : '\0';
    }
    writer.chunk_at.clear();
    writer.chunks.clear();
    // Chunks are planned only when the vector path can run. Otherwise chunks stays empty and the
    // scalar writers are used.
    if (!writer.plain.empty() && avx512_rows_usable())
        plan_row_chunks(writer);
}

namespace {

// The text bytes a numeric field takes in a chunk: a comma before it unless
// it is the row's first, its sign, its digits and the point; 0 when the
// vector loops do not take it.
std::uint32_t chunk_text_size(const plain_field& field, bool first)
{
    // Packed fields allow one padding slot: digits is slots or slots - 1. Zoned fields need one
    // digit per byte. Example: a packed field of 4 bytes has 7 slots; with 7 digits and scale 2,
    // and not first, it takes 1 + 1 + 7 + 1 = 10 text bytes.
    const field_shape& shape = field.shape;
    if (!field.fast || shape.scale < 0)
        return 0;
    std::uint32_t slots;
    if (shape.kind == FIELD_PACKED) {
        slots = 2 * shape.size - 1;
        if (slots < static_cast<std::uint32_t>(shape.digits) || slots > shape.digits + 1u)
            return 0;
    } else if (shape.kind == FIELD_ZONED &&
               (shape.sign == SIGN_NONE || shape.sign == SIGN_TRAILING ||
                shape.sign == SIGN_LEADING)) {
        slots = shape.size;
        if (slots != static_cast<std::uint32_t>(shape.digits))
            return 0;
    } else {
        return 0;
    }
    // At least one digit before the point, the one always written.
    if (static_cast<std::uint32_t>(shape.scale) >= slots)
        return 0;
    return !first + 1 + slots + (shape.scale > 0);
}

// Adds the field's bytes to the chunk, its text from text byte at.
void add_to_chunk(row_chunk& chunk, const plain_field& field, bool first, std::uint32_t at)
{
    // Bit i of each text mask stands for text byte i of the chunk. Bit i of load stands for record
    // byte i counted from chunk.offset. gather gives, per text byte, the record byte it reads.
    // Example: a packed field of 3 bytes, scale 2, has 5 slots and whole 3. Digits 0 and 1 read
    // the nibbles of byte 0, and digit 2 the high nibble of byte 1. Then comes '.', then digits 3
    // and 4 from byte 1's low nibble and byte 2's high nibble; byte 2's low nibble is the sign.
    const field_shape& shape = field.shape;
    // Below 64 for every field, since plan_row_chunks keeps a chunk's record bytes within 64.
    const std::uint32_t base = field.offset - chunk.offset; // of its bytes in the load
    const auto bit = [](std::uint32_t i) { return std::uint64_t{1} << i; };
    if (!first) {
        chunk.text[at] = ',';
        chunk.constant |= bit(at++);
    }
    for (std::uint32_t i = 0; i < shape.size; ++i)
        chunk.load |= bit(base + i);
    const bool packed = shape.kind == FIELD_PACKED;
    const std::uint32_t slots = packed ? 2 * shape.size - 1 : shape.size;
    // The sign: the last nibble of a packed field, a zone of a zoned one.
    const std::uint32_t sign_byte =
        packed || shape.sign != SIGN_LEADING ? base + shape.size - 1 : base;
    chunk.gather[at] = static_cast<unsigned char>(sign_byte);
    chunk.high |= packed ? 0 : bit(at);
    chunk.text[at] = '-';
    chunk.sign |= bit(at);
    chunk.may_be_negative |= shape.sign != SIGN_NONE ? bit(at) : 0;
    ++at;
    // For a zoned field, zoned marks each digit byte other than the sign byte.
    if (!packed)
        for (std::uint32_t i = 0; i < shape.size; ++i)
            chunk.zoned |= base + i != sign_byte ? bit(base + i) : 0;
    const std::uint32_t whole = slots - static_cast<std::uint32_t>(shape.scale);
    const std::uint32_t padding = slots - static_cast<std::uint32_t>(shape.digits);
    // starts is set only when there are at least two whole digits. lead marks every whole digit
    // but the last, and must_be_zero marks the padding slots above digits.
    if (whole >= 2)
        chunk.starts |= bit(at);
    for (std::uint32_t k = 0; k < slots; ++k) {
        if (k == whole) {
            chunk.text[at] = '.';
            chunk.constant |= bit(at++);
        }
        chunk.gather[at] = static_cast<unsigned char>(base + (packed ? k / 2 : k));
        chunk.high |= packed && k % 2 == 0 ? bit(at) : 0;
        chunk.digit |= bit(at);
        chunk.lead |= k + 1 < whole ? bit(at) : 0;
        chunk.must_be_zero |= k < padding ? bit(at) : 0;
        ++at;
    }
}

} // namespace

// Greedily groups consecutive fields that the vector loops take into chunks. A chunk holds at most
// 64 text bytes, and its record bytes span at most 64, one mask bit per byte. A field the loops do
// not take ends a chunk and is written by the scalar path. chunk_at holds a chunk's index at its
// first field and -1 elsewhere. With no chunk at all it is emptied, which the writers read as no
// vector path.
void plan_row_chunks(row_writer& writer)
{
    const std::vector<plain_field>& fields = writer.plain;
    writer.chunk_at.assign(fields.size(), -1);
    writer.chunks.clear();
    for (std::size_t f = 0; f < fields.size();) {
        // Only field 0 is first: its text has no comma before it.
        std::uint32_t size = chunk_text_size(fields[f], f == 0);
        if (size == 0) {
            ++f;
            continue;
        }
        // As many fields after it as fit 64 bytes of text and of record.
        std::uint32_t low = fields[f].offset, high = low + fields[f].shape.size;
        std::size_t g = f + 1;
        for (; g < fields.size(); ++g) {
            const std::uint32_t more = chunk_text_size(fields[g], false);
            const std::uint32_t new_low = std::min(low, fields[g].offset);
            const std::uint32_t new_high = std::max(high, fields[g].offset + fields[g].shape.size);
            if (more == 0 || size + more > 64 || new_high - new_low > 64)
                break;
            size += more;
            low = new_low;
            high = new_high;
        }
        row_chunk chunk;
        chunk.offset = low;
        chunk.fields = static_cast<std::uint32_t>(g - f);
        std::uint32_t at = 0;
        for (std::size_t k = f; k < g; ++k) {
            add_to_chunk(chunk, fields[k], k == 0, at);
            at += chunk_text_size(fields[k], k == 0);
        }
        writer.chunk_at[f] = static_cast<int>(writer.chunks.size());
        writer.chunks.push_back(chunk);
        f = g;
    }
    if (writer.chunks.empty())
        writer.chunk_at.clear();
}

// Finds each variable-length table's count from its counter field in the record, the shift that
// count causes, and then the record's length. Tables are taken in layout.odos order. Each
// counter's offset is moved by shift_of, which reads writer.shifts: this record's values for
// tables already done and the previous record's for the rest. A counter past available asks for
// more bytes, unless whole says the record is complete; then the table is taken at occurs_min.
// Example: count 5 of OCCURS 1 TO 10 with 6-byte elements gives a shift of 30.
record_shape_status shape_record(row_writer& writer, const unsigned char* bytes,
                                 std::uint32_t available, bool whole)
{
    const copybook_layout& layout = *writer.plan->layout;
    for (std::size_t t = 0; t < layout.odos.size(); ++t) {
        const layout_item& table = layout.items[layout.odos[t].item];
        const layout_item& counter = layout.items[layout.odos[t].counter];
        std::uint32_t offset = counter.offset - shift_of(counter, writer.shifts.data());
        if (offset + counter.size > available) {
            if (!whole)
                return SHAPE_NEED_MORE;
            writer.counts[t] = table.occurs_min;
            writer.shifts[t] = (table.occurs_max - table.occurs_min) * table.size;
            continue;
        }
        int length = decode_field(writer, counter, bytes + offset);
        long long count =
            length < 0 ? -1 : count_from_text(std::string_view(writer.text.data(), length));
        // A count that is not plain digits is -1 and fails here. The counter and its offset are
        // kept for the report.
        if (count < table.occurs_min || count > table.occurs_max) {
            writer.bad_item = layout.odos[t].counter;
            writer.bad_offset = offset;
            return SHAPE_BAD_COUNT;
        }
        writer.counts[t] = static_cast<std::uint32_t>(count);
        writer.shifts[t] = (table.occurs_max - writer.counts[t]) * table.size;
    }
    writer.length = record_length_after(layout, writer.shifts);
    return SHAPE_READY;
}

void append_header(const row_writer& writer, std::string& out)
{
    out += writer.plan->header;
    out += writer.crlf ? "\r\n" : "\n";
}

namespace {

// Which item of each governed area the record holds, by its segment field.
bool select_segment(row_writer& writer, const unsigned char* bytes, std::uint32_t available,
                    std::uint64_t record_number, std::uint64_t record_offset)
{
    // Turns off every member of the areas the rule governs, then turns on the group whose value
    // matches the segment field. With keep_blanks the decoded text keeps trailing spaces, so they
    // are cut here before the compare. When the field lies past available, cannot be decoded, or
    // matches no value, the value is tallied. All governed members then stay off, and write_row
    // leaves their cells empty.
    const segment_rule& rule = *writer.segment;
    const row_plan& plan = *writer.plan;
    const layout_item& field = plan.layout->items[rule.field];
    for (int a : rule.governed)
        for (int member : plan.areas[a].members)
            writer.item_on[member] = 0;
    std::uint32_t offset = field.offset - shift_of(field, writer.shifts.data());
    int length = -1;
    if (offset + field.size <= available)
        length = decode_field(writer, field, bytes + offset);
    if (length >= 0) {
        std::string_view value(writer.text.data(), static_cast<std::size_t>(length));
        if (field.kind == FIELD_TEXT && writer.keep_blanks)
            while (!value.empty() && value.back() == ' ')
                value.remove_suffix(1);
        for (std::size_t v = 0; v < rule.values.size(); ++v)
            if (rule.values[v] == value) {
                writer.item_on[rule.groups[v]] = 1;
                return true;
            }
    }
    tally_bad(writer.bad, record_number, record_offset + offset, rule.field);
    return false;
}

} // namespace

// A text field of a plain row at out; nullptr when a byte is unassigned.
char* put_plain_text(row_writer& writer, const unsigned char* bytes, std::uint32_t size, char* out)
{
    // Unless blanks are kept, trailing page blanks are dropped, 8 bytes at a time and then one by
    // one. Example: 10 bytes holding AB and 8 blanks. The word of bytes 2 to 9 is all blank, so
    // kept becomes 2, and the byte loop stops at B. Each kept byte is mapped through plain_text. A
    // NUL in the result sends the whole field to decode_text and CSV quoting, which write over
    // what the loop put at out.
    std::uint32_t kept = size;
    if (!writer.keep_blanks) {
        // Multiplying by 0x0101010101010101 repeats the blank byte in all 8 bytes of the word.
        std::uint64_t blanks = 0x0101010101010101u * writer.page->blank;
        for (std::uint64_t word; kept >= 8; kept -= 8) {
            std::memcpy(&word, bytes + kept - 8, 8);
            if (word != blanks)
                break;
        }
        while (kept > 0 && bytes[kept - 1] == writer.page->blank)
            --kept;
    }
    char plain = 1;
    for (std::uint32_t i = 0; i < kept; ++i) {
        const char c = writer.plain_text[bytes[i]];
        out[i] = c;
        plain = c == '\0' ? '\0' : plain;
    }
    if (plain != '\0')
        return out + kept;
    // Characters of several bytes, or one to quote.
    const int length =
        decode_text(bytes, size, *writer.page, writer.keep_blanks, writer.text.data());
    if (length < 0)
        return nullptr;
    buffer_out row{out};
    append_csv_text(row, std::string_view(writer.text.data(), static_cast<std::size_t>(length)));
    return row.at;
}

char* put_row_field(row_writer& writer, const plain_field& field, bool first,
                    const unsigned char* bytes, const unsigned char* end, char* at)
{
    *at = ',';
    at += !first;
    const unsigned char* value = bytes + field.offset;
    if (field.shape.kind == FIELD_TEXT)
        return put_plain_text(writer, value, field.shape.size, at);
    const int length = field.fast ? decode_number_fast(field.shape, value, bytes, end, at)
                                  : decode_number(field.shape, value, at);
    return length < 0 ? nullptr : at + length;
}

namespace {

// The CSV row of a plain layout's record, all of whose fields are there;
// nullptr when a value cannot be decoded.
char* write_plain_row(row_writer& writer, const unsigned char* bytes, std::uint32_t available,
                      char* out)
{
    // The whole record must be there; write_row checks available against the layout length before
    // calling.
    const unsigned char* end = bytes + available;
    char* at = out;
    for (std::size_t f = 0; f < writer.plain.size(); ++f) {
        at = put_row_field(writer, writer.plain[f], f == 0, bytes, end, at);
        if (at == nullptr)
            return nullptr;
    }
    if (writer.crlf)
        *at++ = '\r';
    *at++ = '\n';
    return at;
}

} // namespace

// The most one row can take. A caller writing rows into its own buffer with write_row or
// write_plain_rows needs at least this much free per row.
std::size_t row_room(const row_writer& writer)
{
    return writer.row.size();
}

bool append_row(row_writer& writer, const unsigned char* bytes, std::uint32_t available,
                std::uint64_t record_number, std::uint64_t record_offset, bool strict,
                std::string& out)
{
    // Writes into writer.row, sized for the longest row, then appends the bytes to out. Returns
    // false when write_row refuses the record in strict mode.
    char* end = write_row(writer, bytes, available, record_number, record_offset, strict,
                          writer.row.data());
    if (end == nullptr)
        return false;
    out.append(writer.row.data(), static_cast<std::size_t>(end - writer.row.data()));
    return true;
}

char* write_row(row_writer& writer, const unsigned char* bytes, std::uint32_t available,
                std::uint64_t record_number, std::uint64_t record_offset, bool strict, char* out)
{
    // Tries the field-by-field path when the layout is plain and the record complete. If a value
    // cannot be decoded there, the record goes through the plan's walk below, which tallies the
    // bad value and decides by strict. The result is the row's end at out, or nullptr in strict
    // mode.
    if (!writer.plain.empty() && available >= writer.plan->layout->length) {
#if defined(__x86_64__)
        char* end = writer.chunks.empty() ? write_plain_row(writer, bytes, available, out)
                                          : write_plain_row_avx512(writer, bytes, available, out);
#else
        char* end = write_plain_row(writer, bytes, available, out);
#endif
        if (end != nullptr)
            return end;
    }
    const row_plan& plan = *writer.plan;
    const copybook_layout& layout = *plan.layout;
    const bool json = writer.format == ROWS_JSON;
    // Without strict, a record whose segment matches nothing is still written, with every governed
    // alternative left empty.
    if (writer.segment != nullptr &&
        !select_segment(writer, bytes, available, record_number, record_offset) && strict)
        return nullptr;
    buffer_out row{out};
    if (json)
        row.put('{');
    bool first = true;
    const std::size_t count = plan.ops.size();
    for (std::size_t i = 0; i < count;) {
        const row_op& op = plan.ops[i];
        // An op is absent when an alternative around it is off, or when it is an element at or
        // past its table's count.
        bool present = gates_on(plan, op, writer.item_on) &&
                       (op.odo < 0 || op.element < writer.counts[op.odo]);
        if (!present) {
            // CSV rows keep one cell per column: each skipped field still gets its comma, except
            // the one in column 0. Example: a table of 3 one-field elements holding 1 writes the
            // first value, then two empty cells.
            if (!json)
                for (std::size_t j = i; j <= static_cast<std::size_t>(op.end); ++j)
                    if (plan.ops[j].kind == OP_FIELD && plan.ops[j].column > 0)
                        row.put(',');
            i = static_cast<std::size_t>(op.end) + 1;
            continue;
        }
        ++i;
        // A close sets first to false, so the next item in the enclosing object gets a comma.
        if (op.kind == OP_CLOSE_OBJECT || op.kind == OP_CLOSE_ARRAY) {
            if (json)
                row.put(op.kind == OP_CLOSE_OBJECT ? '}' : ']');
            first = false;
            continue;
        }
        // CSV has no brackets, so open ops matter only for their ranges.
        if (!json && op.kind != OP_FIELD)
            continue;
        if (json) {
            if (!first)
                row.put(',');
            if (op.named) {
                append_json_text(row, layout.items[op.item].name);
                row.put(':');
            }
        } else if (op.column > 0) {
            row.put(',');
        }
        if (op.kind == OP_OPEN_OBJECT || op.kind == OP_OPEN_ARRAY) {
            row.put(op.kind == OP_OPEN_OBJECT ? '{' : '[');
            first = true;
            continue;
        }
        first = false;
        const layout_item& item = layout.items[op.item];
        // Fields after a shortened table move down by its shift.
        std::uint32_t offset = op.offset - shift_of(item, writer.shifts.data());
        int length = -1;
        // A field past the bytes available is not tallied: it is written as null in JSON and as an
        // empty cell in CSV. A field that fails to decode is tallied, then written the same way
        // unless strict.
        if (offset + item.size <= available) {
            length = decode_field(writer, item, bytes + offset);
            if (length < 0) {
                tally_bad(writer.bad, record_number, record_offset + offset, op.item);
                if (strict)
                    return nullptr;
            }
        }
        if (length < 0) {
            if (json)
                row.put("null");
            continue;
        }
        std::string_view value(writer.text.data(), static_cast<std::size_t>(length));
        // Numbers are written as decoded, unquoted in either format.
        if (item.kind != FIELD_TEXT)
            row.put(value);
        else if (json)
            append_json_text(row, value);
        else
            append_csv_text(row, value);
    }
    if (json)
        row.put('}');
    row.put(writer.crlf ? "\r\n" : "\n");
    return row.at;
}

std::size_t write_plain_rows(row_writer& writer, const unsigned char* bytes,
                             std::uint32_t record_length, std::size_t count, char* out,
                             const char* limit, char*& end)
{
#if defined(__x86_64__)
    // Writes up to count consecutive records of record_length bytes while limit leaves room for a
    // longest row. It stops at the first record with a value it cannot decode and leaves that
    // record unwritten. end is where the output stops, and the return is the number of rows
    // written.
    if (!writer.chunks.empty())
        return write_plain_rows_avx512(writer, bytes, record_length, count, out, limit, end);
#endif
    const std::size_t room = writer.row.size();
    std::size_t done = 0;
    for (; done < count && static_cast<std::size_t>(limit - out) >= room; ++done) {
        char* row_end = write_plain_row(writer, bytes, record_length, out);
        if (row_end == nullptr)
            break;
        out = row_end;
        bytes += record_length;
    }
    end = out;
    return done;
}

// ---- CSV back to records ----

namespace {

// The length of the run of bytes from data that are none of the stops.
std::size_t plain_run(const char* data, std::size_t count, bool quoted)
{
    // Inside quotes, only a quote (which may close or be doubled) and a line feed (counted for
    // line numbers) stop a run; a CR there is data. Outside quotes, commas, quotes, CR and LF all
    // stop it.
    std::size_t i = 0;
    if (quoted)
        while (i < count && data[i] != '"' && data[i] != '\n')
            ++i;
    else
        while (i < count && data[i] != ',' && data[i] != '"' && data[i] != '\r' && data[i] != '\n')
            ++i;
    return i;
}

} // namespace

std::size_t csv_take(csv_reader& reader, const char* data, std::size_t count, bool& row_done)
{
    // Feeds count bytes of CSV into reader; a row may span any number of calls. It stops just
    // after the line feed that ends a row, sets row_done and returns the bytes used; otherwise it
    // uses them all. Cell text goes to reader.bytes, and each cell's end to reader.ends.
    // after_quote means the last byte was a quote: inside quotes a closing or doubled one, outside
    // quotes a cell just closed. Example: "a""b",c CR LF gives cells a"b and c.
    row_done = false;
    for (std::size_t i = 0; i < count; ++i) {
        // Runs of plain bytes go in whole.
        if (!reader.after_quote && !reader.pending_cr) {
            std::size_t run = plain_run(data + i, count - i, reader.in_quotes);
            if (run != 0) {
                reader.bytes.append(data + i, run);
                reader.cell_started = true;
                i += run;
                if (i == count)
                    break;
            }
        }
        char c = data[i];
        if (reader.in_quotes) {
            if (!reader.after_quote) {
                if (c == '"')
                    reader.after_quote = true;
                else {
                    if (c == '\n')
                        ++reader.line;
                    reader.bytes += c;
                }
                continue;
            }
            reader.after_quote = false;
            if (c == '"') {
                reader.bytes += '"';
                continue;
            }
            // A quote followed by anything but a quote closed the cell. The byte is then handled
            // as outside quotes, with after_quote still true, so any byte but a comma, CR or LF
            // marks the quote as bad.
            reader.in_quotes = false; // the closing quote; c follows it
            reader.after_quote = true;
        }
        // A CR not followed by LF is data, so it joins the cell before c.
        if (reader.pending_cr && c != '\n') {
            reader.bytes += '\r';
            reader.pending_cr = false;
            reader.cell_started = true;
        }
        switch (c) {
        case ',':
            reader.ends.push_back(static_cast<std::uint32_t>(reader.bytes.size()));
            reader.cell_started = false;
            reader.after_quote = false;
            continue;
        case '\r':
            reader.pending_cr = true;
            continue;
        case '\n':
            reader.pending_cr = false;
            reader.ends.push_back(static_cast<std::uint32_t>(reader.bytes.size()));
            reader.cell_started = false;
            reader.after_quote = false;
            reader.row_line = reader.line;
            ++reader.line;
            row_done = true;
            return i + 1;
        case '"':
            // A quote in the middle of a cell, or right after a closing quote, is kept as data and
            // flagged.
            if (reader.cell_started || reader.after_quote) {
                reader.bad_quote = true; // kept as data, for the report
                reader.bytes += c;
                continue;
            }
            reader.in_quotes = true;
            reader.cell_started = true;
            continue;
        default:
            if (reader.after_quote)
                reader.bad_quote = true;
            reader.bytes += c;
            reader.cell_started = true;
        }
    }
    return count;
}

bool csv_finish(csv_reader& reader)
{
    // Closes the last row when the input ends without a line feed. An open quote is flagged and a
    // held CR is kept as data. false means no row was pending, as when the input was empty or
    // ended with LF. Example: x,y at the end gives a row with cells x and y.
    if (reader.in_quotes && !reader.after_quote)
        reader.bad_quote = true;
    if (reader.pending_cr) {
        reader.bytes += '\r';
        reader.pending_cr = false;
    }
    if (reader.bytes.empty() && reader.ends.empty() && !reader.cell_started && !reader.in_quotes)
        return false;
    reader.in_quotes = false;
    reader.after_quote = false;
    reader.ends.push_back(static_cast<std::uint32_t>(reader.bytes.size()));
    reader.row_line = reader.line;
    return true;
}

std::string_view csv_cell(const csv_reader& reader, std::size_t index)
{
    // A cell runs from ends[index - 1] (0 for the first cell) to ends[index]; index must be below
    // ends.size().
    std::uint32_t start = index == 0 ? 0 : reader.ends[index - 1];
    return std::string_view(reader.bytes).substr(start, reader.ends[index] - start);
}

void csv_clear_row(csv_reader& reader)
{
    // Quote and CR state carry over, but a row ends only on a line feed outside quotes, which has
    // already reset them. Line counts go on.
    reader.bytes.clear();
    reader.ends.clear();
    reader.bad_quote = false;
}

void begin_records_from_rows(record_builder& builder, const row_plan& plan, const text_page& page,
                             const segment_rule* segment)
{
    // Prepares builder to turn CSV rows back into records; the plan, page and segment must outlive
    // its use. With no segment rule, a plain layout's fields are taken in column order. It then
    // marks which fields can be encoded straight into the record, decides whether a blank record
    // goes down first, plans vector chunks when they can run, and builds the table of plain
    // characters.
    builder.plan = &plan;
    builder.page = &page;
    builder.segment = segment;
    builder.shifts.assign(plan.layout->odos.size(), 0);
    builder.item_on.assign(plan.layout->items.size(), 1);
    const std::uint32_t length = plan.layout->length;
    builder.blanks.clear();
    if (segment != nullptr || !find_plain_fields(plan, builder.plain))
        builder.plain.clear();
    // The fields in the order of their bytes, each after the last, may write
    // past their end what the next ones write over.
    bool ascending = true;
    std::uint32_t covered = 0; // bytes from 0 that fields cover
    for (std::size_t f = 0; f < builder.plain.size(); ++f) {
        const plain_field& field = builder.plain[f];
        ascending &=
            f == 0 || field.offset >= builder.plain[f - 1].offset + builder.plain[f - 1].shape.size;
        // covered grows while fields follow each other from byte 0 with no gap; any gap or overlap
        // sets it past length. Unless it ends at exactly length, blanks holds a record of page
        // blanks to copy first, so bytes that no field writes stay blank.
        covered = field.offset == covered ? covered + field.shape.size : length + 1;
    }
    for (std::size_t f = 0; f < builder.plain.size(); ++f) {
        plain_field& field = builder.plain[f];
        field.fast = encodes_fast(field.shape);
        // written is where the unbroken run of fields from this one ends. wide needs the fields in
        // ascending order, and that run must reach the record's end or go at least 8 bytes past
        // this field's end. Example: fields of 3, 4 and 5 bytes at 0, 3 and 7 in a 20-byte record.
        // The run ends at 12, so the first field is wide (12 is 8 past 3) and the other two are
        // not.
        std::uint32_t written = field.offset + field.shape.size; // what later fields write up to
        for (std::size_t g = f + 1; g < builder.plain.size() && builder.plain[g].offset == written;
             ++g)
            written += builder.plain[g].shape.size;
        field.wide =
            ascending && (written == length || written >= field.offset + field.shape.size + 8);
    }
    if (!builder.plain.empty() && covered != length)
        builder.blanks.assign(length, page.blank);
    builder.chunks.clear();
    if (!builder.plain.empty() && avx512_rows_usable())
        plan_record_chunks(builder);
    // 0x100 marks a character with no page byte, and one the general reader must handle: quote,
    // CR, LF and every byte from 128. The bit lies outside a byte, so put_plain_field can OR the
    // results over a cell and test once.
    std::fill(std::begin(builder.plain_byte), std::end(builder.plain_byte), std::uint16_t{0x100});
    for (int c = 0; c < 128; ++c) {
        const std::uint16_t byte = page.decoder.byte_of[c];
        const bool plain = byte != no_ebcdic_byte && c != '"' && c != '\r' && c != '\n';
        builder.plain_byte[c] = plain ? byte : 0x100;
    }
}

bool header_matches(const record_builder& builder, const csv_reader& reader)
{
    // Every cell must equal its column name exactly, in number and in order.
    const row_plan& plan = *builder.plan;
    if (reader.ends.size() != plan.columns.size())
        return false;
    for (std::size_t c = 0; c < plan.columns.size(); ++c)
        if (csv_cell(reader, c) != plan.columns[c])
            return false;
    return true;
}

namespace {

bool refuse_value(record_builder& builder, int column, std::string_view cell, const char* what)
{
    // Sets problem to the column's name and the cell cut to 64 bytes, and returns false so callers
    // can return it directly.
    builder.problem = "field " + builder.plan->columns[static_cast<std::size_t>(column)] +
                      ": value '" + std::string(cell.substr(0, 64)) + "' " + what;
    return false;
}

int column_of_item(const row_plan& plan, int item)
{
    // The first column whose op is the item, or -1. For an item in a table, that is its first
    // element's column.
    for (std::size_t c = 0; c < plan.column_op.size(); ++c)
        if (plan.ops[plan.column_op[c]].item == item)
            return static_cast<int>(c);
    return -1;
}

// Of each area, the item the row holds: by the segment field, else the
// first whose cells are not all empty, else the first.
bool choose_alternatives(record_builder& builder, const csv_reader& reader)
{
    // Every alternative around a filled cell is turned on. Each area then keeps only its first
    // member, in member order, that is on, or its first item when none is. Items in no area stay
    // off, which does not matter, since gates hold only area members. A segment rule clears its
    // governed areas and turns on the group matching the segment cell; a segment field with no
    // column compares as empty.
    const row_plan& plan = *builder.plan;
    std::vector<char>& on = builder.item_on;
    std::fill(on.begin(), on.end(), 0);
    for (std::size_t c = 0; c < plan.columns.size(); ++c) {
        if (csv_cell(reader, c).empty())
            continue;
        const row_op& op = plan.ops[plan.column_op[c]];
        for (int g = op.gates_begin; g < op.gates_end; ++g)
            on[plan.gates[g]] = 1; // some cell of it is filled
    }
    for (const shared_area& area : plan.areas) {
        int chosen = area.first;
        for (int member : area.members)
            if (on[member]) {
                chosen = member;
                break;
            }
        for (int member : area.members)
            on[member] = member == chosen;
    }
    if (builder.segment == nullptr)
        return true;
    const segment_rule& rule = *builder.segment;
    int column = column_of_item(plan, rule.field);
    std::string_view value = column >= 0 ? csv_cell(reader, column) : std::string_view();
    for (int a : rule.governed)
        for (int member : plan.areas[a].members)
            on[member] = 0;
    for (std::size_t v = 0; v < rule.values.size(); ++v)
        if (rule.values[v] == value) {
            on[rule.groups[v]] = 1;
            return true;
        }
    builder.problem = "segment field " + plan.layout->items[rule.field].name + ": value '" +
                      std::string(value.substr(0, 64)) + "' is not one --segment lists";
    return false;
}

} // namespace

bool build_record(record_builder& builder, const csv_reader& reader)
{
    // Builds builder.record from one CSV row. Counts come from the counter columns, the record
    // length from their shifts, and then the alternatives are chosen. Each present field is
    // encoded at its shifted offset onto a record of page blanks. Cells of absent fields are not
    // read. Returns false with builder.problem set at the first wrong value.
    const row_plan& plan = *builder.plan;
    const copybook_layout& layout = *plan.layout;
    if (reader.ends.size() != plan.columns.size()) {
        builder.problem = "the row has " + std::to_string(reader.ends.size()) +
                          " cells where the header has " + std::to_string(plan.columns.size());
        return false;
    }
    // Counter cells must be plain digits within the table's OCCURS. counts stay local, while
    // shifts stay in builder for shift_of.
    std::vector<std::uint32_t> counts(layout.odos.size());
    for (std::size_t t = 0; t < layout.odos.size(); ++t) {
        const layout_item& table = layout.items[layout.odos[t].item];
        int column = column_of_item(plan, layout.odos[t].counter);
        if (column < 0) {
            builder.problem = "the count of " + table.name + " has no column";
            return false;
        }
        std::string_view cell = csv_cell(reader, static_cast<std::size_t>(column));
        long long count = count_from_text(cell);
        if (count < table.occurs_min || count > table.occurs_max)
            return refuse_value(builder, column, cell, "is not a count within its OCCURS");
        counts[t] = static_cast<std::uint32_t>(count);
        builder.shifts[t] = (table.occurs_max - counts[t]) * table.size;
    }
    builder.length = record_length_after(layout, builder.shifts);
    if (!choose_alternatives(builder, reader))
        return false;
    builder.record.assign(builder.length, builder.page->blank);
    for (std::size_t i = 0; i < plan.ops.size();) {
        const row_op& op = plan.ops[i];
        if (!gates_on(plan, op, builder.item_on) || (op.odo >= 0 && op.element >= counts[op.odo])) {
            i = static_cast<std::size_t>(op.end) + 1;
            continue;
        }
        ++i;
        if (op.kind != OP_FIELD)
            continue;
        const layout_item& item = layout.items[op.item];
        std::uint32_t offset = op.offset - shift_of(item, builder.shifts.data());
        // A field that does not fit in the shortened record is left out.
        if (offset + item.size > builder.length)
            continue;
        std::string_view cell = csv_cell(reader, static_cast<std::size_t>(op.column));
        unsigned char* at = builder.record.data() + offset;
        encode_status status;
        if (item.kind == FIELD_TEXT) {
            // scratch grows to the longest text cell seen and is kept for later rows.
            if (builder.scratch.size() < cell.size())
                builder.scratch.resize(cell.size());
            status = encode_text(cell.data(), cell.size(), *builder.page, at, item.size,
                                 builder.scratch.data());
        } else if (cell.empty()) {
            // An empty cell is refused only for numbers.
            return refuse_value(builder, op.column, cell, "is empty: a number is expected");
        } else {
            status = encode_number(shape_of(item), cell.data(), cell.size(), at);
        }
        if (status != ENCODED)
            return refuse_value(builder, op.column, cell, encode_problem(status));
    }
    return true;
}

namespace {

// Per byte of a word, its top bit where the byte is 0, and nothing else.
std::uint64_t zero_bytes(std::uint64_t word)
{
    // Adding 0x7F to a byte's low 7 bits sets its top bit unless they are all zero, and it never
    // carries into the next byte. ORing in the byte itself and 0x7F leaves the top bit clear only
    // for a zero byte, and the complement turns that into 0x80. Example: 0x00 gives 0x80, while
    // 0x01 and 0x80 give 0.
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
    return ~(((word & low7) + low7) | word | low7);
}

// Where the unquoted cell at text ends: at the next comma or line end, or at
// limit.
const char* cell_end(const char* text, const char* limit)
{
    // Only a comma or LF stops the cell; a quote or CR inside it is left to the caller. XOR with
    // the repeated stop byte zeroes the bytes equal to it. On a little-endian load the lowest
    // flagged bit belongs to the first stop in memory, so countr_zero / 8 is its index. A tail
    // shorter than 8 bytes is scanned byte by byte.
    constexpr std::uint64_t commas = 0x2C2C2C2C2C2C2C2Cu, line_ends = 0x0A0A0A0A0A0A0A0Au;
    for (; limit - text >= 8; text += 8) {
        std::uint64_t word;
        std::memcpy(&word, text, 8);
        const std::uint64_t stops = zero_bytes(word ^ commas) | zero_bytes(word ^ line_ends);
        if (stops != 0)
            return text + std::countr_zero(stops) / 8;
    }
    while (text < limit && *text != ',' && *text != '\n')
        ++text;
    return text;
}

} // namespace

const char* put_plain_field(const record_builder& builder, const plain_field& field, const char* at,
                            const char* limit, unsigned char* out)
{
    // Encodes the cell at at into the field's bytes in the record at out. Returns where the cell
    // ends, or nullptr when the plain path cannot take it. Text is cut at its comma or line end,
    // refused when longer than the field, mapped character by character and padded with page
    // blanks. Example: AB in a 5-byte field gives its two page bytes, then 3 blanks.
    unsigned char* to = out + field.offset;
    const std::uint32_t size = field.shape.size;
    if (field.shape.kind == FIELD_TEXT) {
        // Its end first, a word at a time, then its characters without a
        // branch each: one that is not plain is seen after the loop.
        const char* cell = at;
        at = cell_end(at, limit);
        // When this is the last cell of a CR LF row, the CR is not text; at stays on it, so
        // plain_line_end sees CR LF.
        if (at != cell && at != limit && *at == '\n' && at[-1] == '\r')
            --at; // the CR of the row's CR LF
        const std::size_t n = static_cast<std::size_t>(at - cell);
        if (n > size)
            return nullptr;
        unsigned refused = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint16_t byte = builder.plain_byte[static_cast<unsigned char>(cell[k])];
            refused |= byte;
            to[k] = static_cast<unsigned char>(byte);
        }
        // Any character mapped to 0x100, such as a quote or a byte from 128, refuses the cell once
        // all are written.
        if ((refused & 0x100) != 0)
            return nullptr;
        std::memset(to + n, builder.page->blank, size - n);
        return at;
    }
    // A wide field is encoded straight into the record. Other fast fields go through a local
    // buffer, and only their size bytes are copied, so anything the encoder writes past the field
    // stays in the buffer.
    if (field.fast && field.wide)
        return encode_number_fast(field.shape, at, limit, limit, to);
    if (field.fast) {
        unsigned char bytes[24];
        at = encode_number_fast(field.shape, at, limit, limit, bytes);
        if (at != nullptr)
            std::memcpy(to, bytes, size);
        return at;
    }
    // The general encoder gets the cell up to its first comma, line end or quote; an empty cell is
    // refused.
    const char* cell = at;
    while (at < limit && *at != ',' && *at != '\n' && *at != '\r' && *at != '"')
        ++at;
    if (at == cell ||
        encode_number(field.shape, cell, static_cast<std::size_t>(at - cell), to) != ENCODED)
        return nullptr;
    return at;
}

std::size_t plain_line_end(const char* at, const char* limit)
{
    // 1 for LF, 2 for CR LF, and 0 when neither follows the last cell, which refuses the row.
    if (at < limit && *at == '\n')
        return 1;
    if (limit - at >= 2 && at[0] == '\r' && at[1] == '\n')
        return 2;
    return 0;
}

std::size_t build_plain_record_scalar(const record_builder& builder, const char* text,
                                      std::size_t readable, unsigned char* out)
{
    // Builds one record from the row at text and returns the bytes the row takes, line end
    // included. It returns 0 when the plain path does not take the row: a blank line, a refused
    // cell, a missing or extra comma, or text ending before the line end. Example: 12,AB LF for a
    // 2-byte number and a 4-byte text returns 6.
    const char* limit = text + readable;
    if (readable == 0 || text[0] == '\n' || text[0] == '\r')
        return 0; // a blank line, skipped by the general reader
    // Laid down first, so fields that do not tile the record leave blanks in the gaps.
    if (!builder.blanks.empty())
        std::memcpy(out, builder.blanks.data(), builder.blanks.size());
    const char* at = text;
    const std::size_t count = builder.plain.size();
    for (std::size_t f = 0; f < count; ++f) {
        at = put_plain_field(builder, builder.plain[f], at, limit, out);
        if (at == nullptr)
            return 0;
        // The cell ends where the next one begins, the last one at the line end.
        if (f + 1 < count) {
            if (at == limit || *at != ',')
                return 0;
            ++at;
        }
    }
    // An extra cell after the last field leaves at on a comma, so no line end is found and the row
    // is refused.
    const std::size_t line_end = plain_line_end(at, limit);
    return line_end == 0 ? 0 : static_cast<std::size_t>(at + line_end - text);
}

std::size_t build_plain_records_scalar(const record_builder& builder, const char* text,
                                       std::size_t readable, unsigned char* out, std::size_t stride,
                                       std::size_t& count)
{
    // Builds up to count records from consecutive rows, each stride bytes after the last in out,
    // and stops at the first row the plain path refuses. count becomes the number of records
    // built, and the return is the text bytes they used.
    std::size_t used = 0, built = 0;
    for (; built < count; ++built, out += stride) {
        const std::size_t length =
            build_plain_record_scalar(builder, text + used, readable - used, out);
        if (length == 0)
            break;
        used += length;
    }
    count = built;
    return used;
}

std::size_t build_plain_records(const record_builder& builder, const char* text,
                                std::size_t readable, unsigned char* out, std::size_t stride,
                                std::size_t& count)
{
    // The vector builder runs when begin_records_from_rows planned chunks, the scalar one
    // otherwise, through the same parameters.
    if (!builder.chunks.empty())
        return build_plain_records_avx512(builder, text, readable, out, stride, count);
    return build_plain_records_scalar(builder, text, readable, out, stride, count);
}

std::size_t build_plain_record(const record_builder& builder, const char* text,
                               std::size_t readable, unsigned char* out)
{
    // One record through the same dispatch, with a stride of 0. The result is the bytes the row
    // takes, or 0 when the row is refused.
    std::size_t one = 1;
    return build_plain_records(builder, text, readable, out, 0, one);
}
