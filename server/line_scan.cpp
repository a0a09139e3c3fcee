// The strict one-pass line reader. Its verdict must equal the JSON library's on every
// input (fuzz/fuzz_line_scan.cpp feeds both the same bytes), so each rule below is
// the library's rule, not a general JSON one: a leading byte order mark is skipped,
// a number whose value overflows a double is an error, a duplicate key's last value
// wins.
#include "server/line_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "server/slots.h"

namespace {

using Byte = unsigned char;

// What a byte inside a string is: plain ASCII, the closing quote, an escape, a
// control character (never allowed raw), or the start of a multi-byte sequence.
enum ByteClass : uint8_t { PLAIN, QUOTE, ESCAPE, CONTROL, MULTI };

struct StringTable {
    uint8_t kind[256];
    constexpr StringTable() : kind() {
        for (int c = 0; c < 256; ++c) kind[c] = c < 0x20 ? CONTROL : c < 0x80 ? PLAIN : MULTI;
        kind[int('"')] = QUOTE;
        kind[int('\\')] = ESCAPE;
    }
};
constexpr StringTable STRING_BYTES;

// Open containers, one bit per level: set for an array. A line of MAX_LINE bytes
// opens at most MAX_LINE of them, the top-level object included.
uint64_t openArrays[MAX_LINE / 64 + 1];

bool isSpace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(const Byte*& p, const Byte* end) {
    while (p < end && isSpace(*p)) ++p;
}

int hexValue(Byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits after "\u"; -1 when they are not there.
int32_t codeUnit(const Byte* p, const Byte* end) {
    if (end - p < 4) return -1;
    int32_t value = 0;
    for (int k = 0; k < 4; ++k) {
        int digit = hexValue(p[k]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

bool continuation(Byte c) { return c >= 0x80 && c <= 0xBF; }

// One UTF-8 sequence of two to four bytes at p, by the ranges of RFC 3629 (no
// overlong forms, no surrogates, nothing past U+10FFFF); its length or 0.
int utf8Length(const Byte* p, const Byte* end) {
    Byte c = p[0];
    ptrdiff_t left = end - p;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(p[2])) return 0;
        Byte low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= low && p[1] <= high ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(p[2]) || !continuation(p[3])) return 0;
        Byte low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= low && p[1] <= high ? 4 : 0;
    }
    return 0;
}

// An escape after its backslash; the bytes it takes, or 0 when it is not valid.
int escapeLength(const Byte* p, const Byte* end) {
    if (p >= end) return 0;
    switch (*p) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return 1;
    case 'u': {
        int32_t first = codeUnit(p + 1, end);
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return 0;
        if (first < 0xD800 || first > 0xDBFF) return 5;
        // A high surrogate must be followed at once by an escaped low one.
        if (end - p < 7 || p[5] != '\\' || p[6] != 'u') return 0;
        int32_t second = codeUnit(p + 7, end);
        return second >= 0xDC00 && second <= 0xDFFF ? 11 : 0;
    }
    default:
        return 0;
    }
}

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

// True when none of the eight bytes needs a closer look: no quote, no backslash, no
// control character and no byte of a multi-byte sequence. Base64 text and plain names
// go through eight bytes at a time.
bool plainWord(uint64_t w) {
    uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
    uint64_t special = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | ((w - ONES * 0x20) & ~w) | w;
    return (special & HIGHS) == 0;
}

// Moves p over plain bytes, sixteen or eight at a time, up to the first byte that
// needs a closer look (or to near the end).
void skipPlainBytes(const Byte*& p, const Byte* end) {
#if defined(__SSE2__)
    // A signed compare with 0x20 flags control characters and every byte from 0x80.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                       _mm_cmplt_epi8(bytes, space));
        int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            p += __builtin_ctz(unsigned(mask));
            return;
        }
        p += 16;
    }
#endif
    for (uint64_t w; end - p >= 8 && (memcpy(&w, p, 8), plainWord(w));) p += 8;
}

// A string whose opening quote is at p[-1]; leaves p after its closing quote.
bool skipString(const Byte*& p, const Byte* end, bool& escaped) {
    escaped = false;
    for (;;) {
        skipPlainBytes(p, end);
        while (p < end && STRING_BYTES.kind[*p] == PLAIN) ++p;
        if (p >= end) return false;
        switch (STRING_BYTES.kind[*p]) {
        case QUOTE:
            ++p;
            return true;
        case ESCAPE: {
            int length = escapeLength(p + 1, end);
            if (length == 0) return false;
            escaped = true;
            p += 1 + length;
            break;
        }
        case MULTI: {
            int length = utf8Length(p, end);
            if (length == 0) return false;
            p += length;
            break;
        }
        default:
            return false;  // a raw control character
        }
    }
}

bool isDigit(Byte c) { return c >= '0' && c <= '9'; }

// A double that the library reads as infinite makes it refuse the whole line. Below
// 309 digits before any exponent the value cannot reach that far, so only longer
// numbers and numbers with an exponent are converted, as the library converts them:
// strtod with the locale's decimal point.
bool finiteNumber(const Byte* from, const Byte* to, size_t integerDigits, bool exponent) {
    if (!exponent && integerDigits <= 308) return true;
    static char text[MAX_LINE + 1];
    size_t length = size_t(to - from);
    if (length > MAX_LINE) return false;
    memcpy(text, from, length);
    text[length] = '\0';
    const char point = *localeconv()->decimal_point;
    if (point != '.') {
        if (char* dot = static_cast<char*>(memchr(text, '.', length))) *dot = point;
    }
    return std::isfinite(strtod(text, nullptr));
}

// A number by the JSON grammar; leaves p after it.
bool skipNumber(const Byte*& p, const Byte* end) {
    const Byte* from = p;
    if (*p == '-') ++p;
    if (p >= end || !isDigit(*p)) return false;
    const Byte* digits = p;
    if (*p == '0') {
        ++p;
    } else {
        while (p < end && isDigit(*p)) ++p;
    }
    size_t integerDigits = size_t(p - digits);
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !isDigit(*p)) return false;
        while (p < end && isDigit(*p)) ++p;
    }
    bool exponent = false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        exponent = true;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !isDigit(*p)) return false;
        while (p < end && isDigit(*p)) ++p;
    }
    return finiteNumber(from, p, integerDigits, exponent);
}

bool skipWord(const Byte*& p, const Byte* end, const char* word, size_t length) {
    if (size_t(end - p) < length || memcmp(p, word, length) != 0) return false;
    p += length;
    return true;
}

// Which of the wanted members a top-level key names: 't', 'd' or 0.
char wantedKey(const Byte* at, const Byte* quote, bool escaped) {
    MemberText key{reinterpret_cast<const char*>(at), uint32_t(quote - at), escaped};
    char value[2];
    if (memberValue(key, value, 1) != 1) return 0;
    return value[0] == 't' || value[0] == 'd' ? value[0] : 0;
}

bool inArray(size_t depth) { return openArrays[depth / 64] >> (depth % 64) & 1; }

// Bits [from, from + count) of openArrays, a word at a time: the runs of brackets that
// deeply nested junk is made of cost about a step per 64 of them.
uint64_t rangeMask(size_t bit, size_t count) {
    uint64_t ones = count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    return ones << bit;
}

void markRange(size_t from, size_t count, bool array) {
    while (count > 0) {
        size_t bit = from % 64, take = 64 - bit < count ? 64 - bit : count;
        uint64_t mask = rangeMask(bit, take);
        if (array) openArrays[from / 64] |= mask;
        else openArrays[from / 64] &= ~mask;
        from += take;
        count -= take;
    }
}

// How many of the `count` levels below `top` (top - 1 downwards) hold the same kind
// of container without a break.
size_t sameKindBelow(size_t top, size_t count, bool array) {
    size_t matched = 0;
    while (matched < count) {
        size_t last = top - 1 - matched;  // the level looked at now, going down
        size_t bit = last % 64, take = bit + 1 < count - matched ? bit + 1 : count - matched;
        uint64_t mask = rangeMask(bit + 1 - take, take);
        uint64_t word = array ? openArrays[last / 64] : ~openArrays[last / 64];
        uint64_t differing = ~word & mask;
        if (differing) return matched + (bit - (63 - size_t(__builtin_clzll(differing))));
        matched += take;
    }
    return matched;
}

// Length of the run of byte c at p.
size_t runOf(const Byte* p, const Byte* end, Byte c) {
    const Byte* q = p;
    for (uint64_t w; end - q >= 8 && (memcpy(&w, q, 8), w == ONES * c);) q += 8;
    while (q < end && *q == c) ++q;
    return size_t(q - p);
}

// Writes the UTF-8 form of a code point; false when it does not fit.
bool putCodePoint(uint32_t point, char* out, size_t capacity, size_t& length) {
    char bytes[4];
    size_t n;
    if (point < 0x80) {
        bytes[0] = char(point);
        n = 1;
    } else if (point < 0x800) {
        bytes[0] = char(0xC0 | point >> 6);
        bytes[1] = char(0x80 | (point & 0x3F));
        n = 2;
    } else if (point < 0x10000) {
        bytes[0] = char(0xE0 | point >> 12);
        bytes[1] = char(0x80 | (point >> 6 & 0x3F));
        bytes[2] = char(0x80 | (point & 0x3F));
        n = 3;
    } else {
        bytes[0] = char(0xF0 | point >> 18);
        bytes[1] = char(0x80 | (point >> 12 & 0x3F));
        bytes[2] = char(0x80 | (point >> 6 & 0x3F));
        bytes[3] = char(0x80 | (point & 0x3F));
        n = 4;
    }
    if (capacity - length < n) return false;
    memcpy(out + length, bytes, n);
    length += n;
    return true;
}

}  // namespace

bool scanLine(std::string_view text, LineScan& out) {
    out = LineScan{};
    // A NUL ends the input for the library, which would then take what stands before
    // it for the whole line; no JSON text holds a raw NUL, so such a line is refused.
    if (text.size() > size_t(MAX_LINE) || memchr(text.data(), '\0', text.size())) return false;
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
    skipSpace(p, end);
    if (p >= end || *p != '{') return false;
    ++p;
    size_t depth = 1;  // the top-level object
    out.depth = 1;
    markRange(0, 1, false);
    char member = 0;   // the top-level key whose value comes next, when wanted
    bool escaped = false;

    // After "{": a key or "}".
objectStart:
    skipSpace(p, end);
    if (p < end && *p == '}') {
        ++p;
        goto closed;
    }
key:
    skipSpace(p, end);
    if (p >= end || *p != '"') return false;
    {
        const Byte* at = ++p;
        if (!skipString(p, end, escaped)) return false;
        if (depth == 1) member = wantedKey(at, p - 1, escaped);
    }
    skipSpace(p, end);
    if (p >= end || *p != ':') return false;
    ++p;
    goto value;

    // After "[": a value or "]".
arrayStart:
    skipSpace(p, end);
    if (p < end && *p == ']') {
        ++p;
        goto closed;
    }
value:
    skipSpace(p, end);
    if (p >= end) return false;
    {
        // A member's value that is not a string replaces an earlier string value.
        MemberText* wanted = depth != 1 ? nullptr : member == 't' ? &out.type : member == 'd' ? &out.data : nullptr;
        if (wanted) *wanted = MemberText{};
        switch (*p) {
        case '{':
            ++p;
            markRange(depth++, 1, false);
            if (depth > out.depth) out.depth = uint32_t(depth);
            goto objectStart;
        case '[': {
            // Every bracket takes a byte of a line of at most MAX_LINE, which bounds the
            // depth.
            size_t run = runOf(p, end, '[');
            markRange(depth, run, true);
            depth += run;
            p += run;
            if (depth > out.depth) out.depth = uint32_t(depth);
            goto arrayStart;
        }
        case '"': {
            const Byte* at = ++p;
            if (!skipString(p, end, escaped)) return false;
            if (wanted) *wanted = MemberText{reinterpret_cast<const char*>(at), uint32_t(p - 1 - at), escaped};
            break;
        }
        case 't':
            if (!skipWord(p, end, "true", 4)) return false;
            break;
        case 'f':
            if (!skipWord(p, end, "false", 5)) return false;
            break;
        case 'n':
            if (!skipWord(p, end, "null", 4)) return false;
            break;
        default:
            if (!skipNumber(p, end)) return false;
            break;
        }
    }
afterValue:
    skipSpace(p, end);
    if (p >= end) return false;
    if (*p == ',') {
        ++p;
        if (inArray(depth - 1)) goto value;
        goto key;
    }
    if (*p != (inArray(depth - 1) ? ']' : '}')) return false;
    ++p;
closed:
    --depth;
    // A run of closing brackets closes as many levels as hold its kind of container.
    if (depth > 0 && p < end && (*p == ']' || *p == '}')) {
        bool array = *p == ']';
        size_t run = runOf(p, end, *p);
        size_t closing = sameKindBelow(depth, run < depth ? run : depth, array);
        p += closing;
        depth -= closing;
    }
    if (depth > 0) goto afterValue;
    skipSpace(p, end);
    return p == end;
}

size_t pruneDeepValues(std::string_view text, uint32_t keepLevels, char* out) {
    const char* p = text.data();
    const char* end = p + text.size();
    size_t length = 0;
    uint32_t depth = 0;
    while (p < end) {
        char c = *p;
        if (c == '"') {
            // Copied whole; a bracket inside a string is text.
            const char* from = p++;
            while (*p != '"') p += *p == '\\' ? 2 : 1;
            ++p;
            memcpy(out + length, from, size_t(p - from));
            length += size_t(p - from);
            continue;
        }
        if ((c == '[' || c == '{') && depth == keepLevels) {
            // The whole value becomes null: skip to its matching bracket.
            uint32_t inner = 0;
            do {
                if (*p == '"') {
                    ++p;
                    while (*p != '"') p += *p == '\\' ? 2 : 1;
                } else if (*p == '[' || *p == '{') {
                    ++inner;
                } else if (*p == ']' || *p == '}') {
                    --inner;
                }
                ++p;
            } while (inner > 0);
            memcpy(out + length, "null", 4);
            length += 4;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        out[length++] = c;
        ++p;
    }
    return length;
}

size_t memberValue(const MemberText& member, char* out, size_t capacity) {
    if (!member.at) return 0;
    if (!member.escaped) {
        if (member.length > capacity) return capacity + 1;
        memcpy(out, member.at, member.length);
        return member.length;
    }
    // The text was checked by scanLine, so every escape here is whole and valid.
    const Byte* p = reinterpret_cast<const Byte*>(member.at);
    const Byte* end = p + member.length;
    size_t length = 0;
    while (p < end) {
        if (*p != '\\') {
            if (length == capacity) return capacity + 1;
            out[length++] = char(*p++);
            continue;
        }
        Byte kind = p[1];
        p += 2;
        char plain = 0;
        switch (kind) {
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            uint32_t point = uint32_t(codeUnit(p, end));
            p += 4;
            if (point >= 0xD800 && point <= 0xDBFF) {
                uint32_t low = uint32_t(codeUnit(p + 2, end));
                p += 6;
                point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
            }
            if (!putCodePoint(point, out, capacity, length)) return capacity + 1;
            continue;
        }
        default: plain = char(kind); break;  // '"', '\\' and '/' stand for themselves
        }
        if (length == capacity) return capacity + 1;
        out[length++] = plain;
    }
    return length;
}
