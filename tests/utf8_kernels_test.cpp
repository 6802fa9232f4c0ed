// The UTF-8 kernels of every instruction set this CPU runs against the plain
// loops: random pages, random text with wide characters, unassigned bytes
// and broken UTF-8, at every length and start, in buffers of exactly the
// size the functions may use.
#include "Generic7.h"
#include "utf8.h"
#include "utf8_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string library_choice = active_kernel_name();

std::vector<std::string> runnable_kernels()
{
    std::vector<std::string> names;
    for (int i = 0; kernel_name(i) != nullptr; ++i)
        if (use_kernel(kernel_name(i)))
            names.push_back(kernel_name(i));
    use_kernel(library_choice.c_str());
    return names;
}

struct page_tables {
    std::uint32_t characters[256];
    utf8_encoder_table encoder;
    utf8_decoder_table decoder;
    std::vector<std::uint32_t> assigned; // the characters it has
};

enum page_kind { LATIN, FULL_ASCII, MISSING_ASCII, SCATTERED, UPPER_LATIN1, EURO, ONE_EURO };

// A random page: in LATIN all 128 characters below U+0080 and mostly those
// of U+0080 to U+00FF, as the Western pages have; in FULL_ASCII the 128 and
// others of two and three bytes; in MISSING_ASCII some of the 128 left out;
// in SCATTERED any mix; in UPPER_LATIN1 all of U+0080 to U+00FF and, in
// place of some of the 128, others; in EURO those of LATIN, but for
// characters of three bytes only the euro sign and perhaps the trade mark
// sign, as the euro pages have. Each with a few unassigned bytes, on random
// bytes; but in ONE_EURO none: the 128, the euro sign and all of U+0080 to
// U+00FF but one, as the euro pages 1140 to 1149 are.
std::unique_ptr<page_tables> random_page(std::mt19937& random, page_kind kind)
{
    std::vector<std::uint32_t> characters;
    if (kind == UPPER_LATIN1)
        for (std::uint32_t c = 0x80; c < 0x100; ++c)
            characters.push_back(c);
    for (std::uint32_t c = 0; c < 128; ++c)
        if (kind == FULL_ASCII || kind == LATIN || kind == ONE_EURO || random() % 8 != 0)
            characters.push_back(c);
    if (kind == SCATTERED)
        characters.resize(characters.size() / 2);
    if (kind == EURO) {
        characters.push_back(0x20AC);
        if (random() % 2)
            characters.push_back(0x2122);
    }
    if (kind == ONE_EURO)
        characters.push_back(0x20AC);
    const std::size_t unassigned = kind == ONE_EURO ? 0 : 1 + random() % 6;
    while (characters.size() < 256 - unassigned) {
        const bool latin = kind == LATIN || kind == EURO;
        if (kind == ONE_EURO) {
            const std::uint32_t c = 0x80 + random() % 0x80;
            if (std::find(characters.begin(), characters.end(), c) == characters.end())
                characters.push_back(c);
            continue;
        }
        std::uint32_t c = latin && random() % 16 != 0         ? 0x80 + random() % 0x80
                          : kind != EURO && random() % 4 == 0 ? 0x800 + random() % (0x10000 - 0x800)
                                                              : 0x80 + random() % (0x800 - 0x80);
        if ((c >= 0xD800 && c <= 0xDFFF) ||
            std::find(characters.begin(), characters.end(), c) != characters.end())
            continue;
        characters.push_back(c);
    }
    auto page = std::make_unique<page_tables>();
    page->assigned = characters;
    while (characters.size() < 256)
        characters.push_back(unassigned_character);
    std::shuffle(characters.begin(), characters.end(), random);
    std::copy(characters.begin(), characters.end(), page->characters);
    EXPECT_TRUE(build_utf8_tables(page->characters, page->encoder, page->decoder));
    return page;
}

// A page's characters sorted by the part they play in random text, once per
// page rather than once per text.
struct text_alphabet {
    std::vector<unsigned char> narrow_bytes, wide_bytes, unassigned_bytes;
    std::vector<std::uint32_t> narrow, wide, three;
};

text_alphabet alphabet_of(const page_tables& page)
{
    text_alphabet alphabet;
    for (int b = 0; b < 256; ++b) {
        const std::uint32_t c = page.characters[b];
        (c == unassigned_character ? alphabet.unassigned_bytes
         : c < 0x80                ? alphabet.narrow_bytes
                                   : alphabet.wide_bytes)
            .push_back(static_cast<unsigned char>(b));
    }
    for (std::uint32_t c : page.assigned) {
        (c < 0x80 ? alphabet.narrow : alphabet.wide).push_back(c);
        if (c >= 0x800)
            alphabet.three.push_back(c);
    }
    return alphabet;
}

// EBCDIC text: mostly bytes of characters below U+0080, as in Western text,
// with wider ones and, now and then, an unassigned byte.
std::vector<unsigned char> random_ebcdic(std::mt19937& random, const text_alphabet& alphabet,
                                         std::size_t length, unsigned unassigned_in)
{
    const auto& narrow = alphabet.narrow_bytes;
    const auto& wide = alphabet.wide_bytes;
    const auto& unassigned = alphabet.unassigned_bytes;
    std::vector<unsigned char> text(length);
    for (unsigned char& byte : text) {
        const unsigned pick = random() % 1000;
        if (!unassigned.empty() && unassigned_in != 0 && pick % unassigned_in == 0)
            byte = unassigned[random() % unassigned.size()];
        else if (pick < 40 || narrow.empty())
            byte = wide[random() % wide.size()];
        else
            byte = narrow[random() % narrow.size()];
    }
    return text;
}

void append_utf8(std::vector<unsigned char>& text, std::uint32_t c)
{
    if (c < 0x80) {
        text.push_back(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<unsigned char>(0xC0 | c >> 6));
        text.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        text.push_back(static_cast<unsigned char>(0xE0 | c >> 12));
        text.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
        text.push_back(static_cast<unsigned char>(0xF0 | c >> 18));
        text.push_back(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
        text.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
}

// UTF-8 text of the page's characters (mostly those below U+0080) of about
// length bytes, and with fault_in != 0 now and then a fault: a byte that is
// never UTF-8, a lone continuation, a sequence cut short, an overlong form,
// a surrogate, a character the page lacks or one beyond U+FFFF.
std::vector<unsigned char> random_utf8(std::mt19937& random, const text_alphabet& alphabet,
                                       std::size_t length, unsigned fault_in)
{
    const auto& narrow = alphabet.narrow;
    const auto& wide = alphabet.wide;
    const auto& three = alphabet.three;
    std::vector<unsigned char> text;
    text.reserve(length + 4);
    while (text.size() < length) {
        const unsigned pick = random() % 1000;
        if (fault_in != 0 && pick % fault_in == 0) {
            static const std::vector<unsigned char> faults[] = {{0xFF},
                                                                {0x80},
                                                                {0xC3},
                                                                {0xE2, 0x82},
                                                                {0xC0, 0xAF},
                                                                {0xED, 0xA0, 0x80},
                                                                {0xF0, 0x9F, 0x98, 0x80},
                                                                {0xF4, 0x90, 0x80, 0x80},
                                                                {0xE0, 0x80, 0xAF},
                                                                {0xC2, 0x41}};
            const auto& fault = faults[random() % std::size(faults)];
            text.insert(text.end(), fault.begin(), fault.end());
        } else if (fault_in != 0 && pick % fault_in == 1) {
            // Likely not in the page, of three bytes or two.
            append_utf8(text, random() % 2 ? 0x4E00 + random() % 0x100 : 0x80 + random() % 0x80);
        } else if (pick < 10 && !three.empty()) {
            // As many as those of two bytes where a page has only a few.
            append_utf8(text, three[random() % three.size()]);
        } else if (pick < 40 || narrow.empty()) {
            append_utf8(text, wide[random() % wide.size()]);
        } else {
            append_utf8(text, narrow[random() % narrow.size()]);
        }
    }
    text.resize(length); // which may cut the last sequence
    return text;
}

// The bytes at offset in a block of exactly offset + size bytes.
struct exact_block {
    std::unique_ptr<unsigned char[]> block;
    unsigned char* at;
    exact_block(std::size_t offset, std::size_t size)
        : block(new unsigned char[offset + size]), at(block.get() + offset)
    {
        std::fill(block.get(), block.get() + offset + size, 0xA5);
    }
};

// Both conversions of text, at offset, by the kernel in use and by the plain
// loops: the same result and the same bytes up to what was written. The
// context names the case when it fails (anything that streams).
template <typename Context>
void expect_same_as_reference(const page_tables& page, const std::vector<unsigned char>& text,
                              std::size_t offset, bool to_utf8, const Context& context)
{
    const std::size_t count = text.size();
    exact_block input(offset, count);
    if (count != 0)
        std::memcpy(input.at, text.data(), count);
    const std::size_t room = to_utf8 ? 3 * count : count;
    exact_block output(offset, room);
    std::vector<unsigned char> expected(room + 1);
    const transcode_result want =
        to_utf8 ? ebcdic_to_utf8_reference(input.at, count, expected.data(), page.encoder)
                : utf8_to_ebcdic_reference(input.at, count, expected.data(), page.decoder);
    const transcode_result got = to_utf8 ? ebcdic_to_utf8(input.at, count, output.at, page.encoder)
                                         : utf8_to_ebcdic(input.at, count, output.at, page.decoder);
    ASSERT_EQ(got.read, want.read) << context;
    ASSERT_EQ(got.written, want.written) << context;
    ASSERT_EQ(got.stop, want.stop) << context;
    ASSERT_EQ(got.fault_length, want.fault_length) << context;
    ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + want.written, output.at))
        << context;
}

// One case of the every-length test, written out only when it fails.
struct length_case {
    page_kind kind;
    bool to_utf8;
    std::size_t offset, length;
};

std::ostream& operator<<(std::ostream& out, const length_case& c)
{
    return out << "page " << c.kind << (c.to_utf8 ? " to" : " from") << " UTF-8, offset "
               << c.offset << " length " << c.length;
}

class Utf8Kernel : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { ASSERT_TRUE(use_kernel(GetParam().c_str())); }
    void TearDown() override { use_kernel(library_choice.c_str()); }
};

// Forcing a byte kernel forces the UTF-8 kernel of the same instructions.
TEST_P(Utf8Kernel, FollowsTheForcedByteKernel)
{
    const std::string utf8_kernel = current_utf8_kernel().name;
#if defined(__x86_64__) || defined(__i386__)
    // Without the compress of VBMI2, the AVX-512 set leaves the UTF-8 to AVX2.
    if (GetParam() == "avx512vbmi" && utf8_kernel == "avx2")
        GTEST_SKIP() << "this CPU has no AVX-512 VBMI2";
#endif
    EXPECT_EQ(utf8_kernel, GetParam());
}

TEST_P(Utf8Kernel, MatchesTheReferenceAtEveryLengthAndOffset)
{
    std::mt19937 random(7);
    for (page_kind kind :
         {LATIN, FULL_ASCII, MISSING_ASCII, SCATTERED, UPPER_LATIN1, EURO, ONE_EURO}) {
        const auto page = random_page(random, kind);
        const text_alphabet alphabet = alphabet_of(*page);
        // The euro pages' blocks with euro signs take a way of their own.
        EXPECT_EQ(page->encoder.one_other, kind == ONE_EURO);
        // Both ways of looking up the first bytes are taken.
        if (kind == LATIN || kind == UPPER_LATIN1) {
            EXPECT_EQ(page->encoder.latin1_fits, kind == LATIN);
        }
        // And the vector kernels match its characters of three bytes.
        if (kind == EURO) {
            EXPECT_NE(page->decoder.three_count, 0);
        }
        for (bool to_utf8 : {true, false})
            for (std::size_t offset = 0; offset < 64; ++offset)
                for (std::size_t length = 0; length <= 300; ++length) {
                    // Faults rare enough that most texts run to a late one
                    // or to their end.
                    const unsigned fault_in = offset % 3 == 0 ? 0 : 400;
                    const auto text = to_utf8 ? random_ebcdic(random, alphabet, length, fault_in)
                                              : random_utf8(random, alphabet, length, fault_in);
                    expect_same_as_reference(*page, text, offset, to_utf8,
                                             length_case{kind, to_utf8, offset, length});
                    if (HasFatalFailure())
                        return;
                }
    }
}

// Text below U+0080 only, where the fast paths run, with one fault or wide
// character moved through every position of a few vectors.
void one_odd_byte_at_every_position(const page_tables& page)
{
    unsigned char letter = 0, wide = 0, unassigned = 0;
    for (int b = 0; b < 256; ++b) {
        const std::uint32_t c = page.characters[b];
        if (c == 'e')
            letter = static_cast<unsigned char>(b);
        else if (c == unassigned_character)
            unassigned = static_cast<unsigned char>(b);
        else if (c >= 0x800)
            wide = static_cast<unsigned char>(b);
    }
    constexpr std::size_t length = 200;
    const std::vector<std::vector<unsigned char>> odd_utf8 = {
        {0xC3, 0xA4}, {0xE2, 0x82, 0xAC}, {0x80}, {0xFF}, {0xE2, 0x82}, {0xF0, 0x9F, 0x98, 0x80}};
    for (std::size_t position = 0; position <= length; ++position) {
        for (unsigned char odd : {wide, unassigned}) {
            std::vector<unsigned char> ebcdic(length, letter);
            if (position < length)
                ebcdic[position] = odd;
            expect_same_as_reference(page, ebcdic, 0, true,
                                     "EBCDIC at " + std::to_string(position));
        }
        for (const auto& odd : odd_utf8) {
            std::vector<unsigned char> utf8(length, 'e');
            utf8.insert(utf8.begin() + static_cast<std::ptrdiff_t>(position), odd.begin(),
                        odd.end());
            expect_same_as_reference(page, utf8, 0, false, "UTF-8 at " + std::to_string(position));
            // And cut there: a sequence split by the end of the input.
            utf8.resize(position + odd.size() - 1);
            expect_same_as_reference(page, utf8, 0, false, "cut at " + std::to_string(position));
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST_P(Utf8Kernel, OneOddByteAtEveryPosition)
{
    std::mt19937 random(11);
    for (page_kind kind : {LATIN, EURO, ONE_EURO}) {
        one_odd_byte_at_every_position(*random_page(random, kind));
        if (HasFatalFailure())
            return;
    }
}

// The page's bytes by the length of their UTF-8: 1, 2 and 3, and 0 for the
// unassigned ones.
std::vector<unsigned char> bytes_of_length(const page_tables& page, std::size_t length)
{
    std::vector<unsigned char> bytes;
    for (int b = 0; b < 256; ++b)
        if (page.encoder.length[b] == length)
            bytes.push_back(static_cast<unsigned char>(b));
    return bytes;
}

// Text below U+0080 with two odd bytes (of two or three bytes of UTF-8, or
// unassigned) at every pair of places in a few vectors, where the blocks
// with a few wide characters take their own paths.
TEST_P(Utf8Kernel, TwoWideCharactersAtEveryPairOfPlaces)
{
    std::mt19937 random(13);
    const auto page = random_page(random, EURO);
    const unsigned char letter = page->decoder.ascii_byte['e'];
    const std::vector<unsigned char> odd = {bytes_of_length(*page, 2).front(),
                                            bytes_of_length(*page, 3).front(),
                                            bytes_of_length(*page, 0).front()};
    constexpr std::size_t length = 150;
    for (unsigned char first : odd)
        for (unsigned char second : odd)
            for (std::size_t p = 0; p < 80; ++p)
                for (std::size_t q = p + 1; q < 80; ++q) {
                    std::vector<unsigned char> ebcdic(length, letter);
                    ebcdic[p] = first;
                    ebcdic[q] = second;
                    expect_same_as_reference(*page, ebcdic, 0, true,
                                             "bytes " + std::to_string(first) + " at " +
                                                 std::to_string(p) + ", " + std::to_string(second) +
                                                 " at " + std::to_string(q));
                    if (HasFatalFailure())
                        return;
                }
}

// Blocks with 0 to 12 characters of two or three bytes in each 64, both
// ways: the ones with few take the paths that insert bytes or convert up to
// a character of three bytes, the others the general ones.
TEST_P(Utf8Kernel, EveryNumberOfWideCharactersPerBlock)
{
    std::mt19937 random(17);
    for (page_kind kind : {LATIN, EURO, FULL_ASCII, ONE_EURO}) {
        const auto page = random_page(random, kind);
        const auto narrow = bytes_of_length(*page, 1);
        const auto two = bytes_of_length(*page, 2);
        const auto three = bytes_of_length(*page, 3);
        for (std::size_t wide = 0; wide <= 12; ++wide)
            for (int text_number = 0; text_number < 60; ++text_number) {
                const std::size_t length = 64 * 6 + random() % 64;
                std::vector<unsigned char> ebcdic(length);
                for (unsigned char& byte : ebcdic)
                    byte = narrow[random() % narrow.size()];
                // About wide in every 64, a third of them of three bytes
                // where the page has them.
                for (std::size_t k = 0; k < wide * length / 64; ++k) {
                    const bool long_one = !three.empty() && random() % 3 == 0;
                    const auto& from = long_one ? three : two;
                    ebcdic[random() % length] = from[random() % from.size()];
                }
                const std::string context = "page " + std::to_string(kind) + ", " +
                                            std::to_string(wide) + " wide per 64, text " +
                                            std::to_string(text_number);
                expect_same_as_reference(*page, ebcdic, text_number % 7, true, context);
                std::vector<unsigned char> utf8(3 * length);
                const transcode_result encoded =
                    ebcdic_to_utf8_reference(ebcdic.data(), length, utf8.data(), page->encoder);
                ASSERT_EQ(encoded.stop, TRANSCODE_DONE);
                utf8.resize(encoded.written);
                expect_same_as_reference(*page, utf8, text_number % 7, false, context);
                if (HasFatalFailure())
                    return;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Runnable, Utf8Kernel, ::testing::ValuesIn(runnable_kernels()),
                         [](const auto& test) { return test.param; });

} // namespace
