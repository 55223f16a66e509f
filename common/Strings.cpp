/*
 * Converts, trims, pads, parses and checks byte strings, keeping no state between calls, so they
 * can be made in any order. The larger helpers are built on the smaller: a number field goes from
 * StrToIntOrZero through TrimCharView into ParseInt32, HexLong splits into HexWord and HexByte,
 * and WithoutExtension compares through SameTextIgnoreCase. Results mostly come back as new
 * strings, but AddSeparator, AssignAsciiz, StrToAsciiz and ParseInt32 write into the caller's
 * storage, and TrimCharView returns a view that lives only as long as the caller's text.
 */
#include "common/Strings.h"

#include <cstring>
#include <limits>

namespace kestrel {

namespace {

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string UpperStr(std::string s) {
    for (char& c : s) c = UpperChar(c);
    return s;
}

std::string LowerStr(std::string s) {
    for (char& c : s) c = LowerChar(c);
    return s;
}

std::string CapitalizeWords(std::string s) {
    bool word_start = true;
    for (char& c : s) {
        // Digits, apostrophes and bytes above 127 also end a word, so "o'neil 2nd" becomes "O'Neil
        // 2Nd".
        if (!IsAsciiLetter(c)) {
            word_start = true;
        } else if (word_start) {
            c = UpperChar(c);
            word_start = false;
        } else {
            c = LowerChar(c);
        }
    }
    return s;
}

std::string TrimLeftChar(const std::string& s, char c) {
    std::size_t first = s.find_first_not_of(c);
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string TrimRightChar(const std::string& s, char c) {
    std::size_t last = s.find_last_not_of(c);
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::string TrimChar(const std::string& s, char c) {
    return TrimRightChar(TrimLeftChar(s, c), c);
}

std::string PadLeft(const std::string& s, char c, unsigned w) {
    // Returning here also keeps w - s.size() below from wrapping, as both are unsigned.
    if (s.size() >= w) return s.substr(0, w);
    return std::string(w - s.size(), c) + s;
}

std::string PadRight(const std::string& s, char c, unsigned w) {
    if (s.size() >= w) return s.substr(0, w);
    return s + std::string(w - s.size(), c);
}

std::string IntToStr(int32_t n) {
    return std::to_string(n);
}

// value is written only on success, so a caller's default survives a false result.
bool ParseInt32(std::string_view text, int32_t& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint32_t magnitude = 0;
    if (i < n && text[i] == '$') {
        ++i;
        if (i == n) return false;
        int significant = 0;
        for (; i < n; ++i) {
            int d = HexDigitValue(text[i]);
            if (d < 0) return false;
            // Leading zeros are not counted, so "$0000000001" is accepted, while a ninth
            // significant digit would shift bits out of the 32.
            if (significant > 0 || d != 0) ++significant;
            if (significant > 8) return false;
            magnitude = (magnitude << 4) | static_cast<uint32_t>(d);
        }
    } else {
        if (i == n) return false;
        uint64_t wide = 0;
        for (; i < n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            wide = wide * 10 + static_cast<uint64_t>(text[i] - '0');
            // Tested after each digit, so wide stays far below the 64-bit limit however long the
            // text is. The sign plays no part here: decimal input runs from -2147483647 to
            // 2147483647.
            if (wide > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
        }
        magnitude = static_cast<uint32_t>(wide);
    }
    // Unsigned negation: a hex magnitude of $80000000 and above stands for the
    // negative value with those bits and must not overflow.
    uint32_t bits = negative ? 0u - magnitude : magnitude;
    // "$FFFFFFFF" gives -1, and so does "-$1", since 0 - 1 wraps to the same bits.
    value = static_cast<int32_t>(bits);
    return true;
}

std::string_view TrimCharView(std::string_view s, char c) {
    const std::size_t first = s.find_first_not_of(c);
    if (first == std::string_view::npos) return {};
    // A character other than c exists by now, so the second search cannot fail. For "  12 " first
    // is 2 and the last match 3, giving length 2.
    return s.substr(first, s.find_last_not_of(c) - first + 1);
}

// Only blanks are trimmed: a tab beside the digits gives 0. A caller that must tell a real 0 from
// bad text needs ParseInt32.
int32_t StrToIntOrZero(std::string_view s) {
    int32_t value = 0;
    return ParseInt32(TrimCharView(s, ' '), value) ? value : 0;
}

std::string HexByte(uint8_t b) {
    std::string out(2, '0');
    out[0] = kHexDigits[b >> 4];
    out[1] = kHexDigits[b & 0x0F];
    return out;
}

std::string HexWord(uint16_t w) {
    return HexByte(static_cast<uint8_t>(w >> 8)) + HexByte(static_cast<uint8_t>(w));
}

std::string HexLong(uint32_t v) {
    return HexWord(static_cast<uint16_t>(v >> 16)) + HexWord(static_cast<uint16_t>(v));
}

void AddSeparator(std::string& s) {
    if (s.empty() || s.back() == '\\' || s.back() == '/') return;
    // Without a separator of either kind, or with both, the path gets a slash.
    const bool backslashes = s.find('\\') != std::string::npos && s.find('/') == std::string::npos;
    s += backslashes ? '\\' : '/';
}

std::string AsciizToStr(const uint8_t* buf, std::size_t len) {
    // A field filled to its last byte has no zero and is taken whole, so the search must stop at
    // len.
    const void* nul = len > 0 ? std::memchr(buf, 0, len) : nullptr;
    const std::size_t n = nul != nullptr ? static_cast<const uint8_t*>(nul) - buf : len;
    return std::string(reinterpret_cast<const char*>(buf), n);
}

void AssignAsciiz(std::string& out, const uint8_t* buf, std::size_t len) {
    const void* nul = len > 0 ? std::memchr(buf, 0, len) : nullptr;
    const std::size_t n = nul != nullptr ? static_cast<const uint8_t*>(nul) - buf : len;
    out.assign(reinterpret_cast<const char*>(buf), n);
}

// size counts the terminator, so at most size - 1 characters are kept. Bytes after the terminator
// keep their old contents; a caller writing the whole field out must clear it first.
void StrToAsciiz(const std::string& s, std::size_t size, uint8_t* buf) {
    if (size == 0) return;
    std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
}

std::size_t LastCharPos(char c, const std::string& s) {
    std::size_t pos = s.rfind(c);
    // The 1-based result is also the 0-based index just after c: for '/' in "a/b" it is 2, where
    // "b" starts.
    return pos == std::string::npos ? 0 : pos + 1;
}

bool SameTextIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    }
    return true;
}

bool IsAsciiText(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool IsValidUtf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t length;
        uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            // A continuation byte (0x80-0xBF) with no lead byte before it, or a lead byte of 0xF8
            // and above.
            return false;
        }
        // A sequence cut off by the end of the string is rejected before its missing bytes are
        // read.
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point that needs each length, indexed by length. C0 AF decodes to
        // 0x2F, below 0x80, and is refused as overlong; E2 82 AC decodes to 0x20AC, above 0x800,
        // and passes.
        const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::vector<std::string> WrapLine(const std::string& line, std::size_t limit) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (line.size() - start > limit) {
        std::size_t blank = line.find_last_of(' ', start + limit - 1);
        // The search runs back to the start of the line, so a blank before start belongs to an
        // earlier piece and does not count. With limit 5, "aaa bbbb" finds the blank at 3 and
        // splits into "aaa " and "bbbb". A limit of 0 would leave end at start and the loop would
        // never finish.
        std::size_t end = blank != std::string::npos && blank >= start ? blank + 1 : start + limit;
        pieces.push_back(line.substr(start, end - start));
        start = end;
    }
    // An empty line still yields one empty piece, so the result is never empty.
    pieces.push_back(line.substr(start));
    return pieces;
}

std::string WithoutExtension(const std::string& path,
                             std::initializer_list<const char*> extensions) {
    for (const char* extension : extensions) {
        std::size_t n = std::char_traits<char>::length(extension);
        // The strict size test leaves a name that is nothing but an extension whole. The first
        // match in list order is removed and the search ends, so at most one extension goes.
        if (path.size() > n && SameTextIgnoreCase(path.substr(path.size() - n), extension))
            return path.substr(0, path.size() - n);
    }
    return path;
}

}  // namespace kestrel
