// Small text helpers over the program's byte strings (at most 255 characters
// where a field says so). Case mapping is ASCII only: bytes 128-255 never change.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The longest string any field of the program holds.
constexpr std::size_t kMaxString = 255;

// Inline: asked of every character of names, keywords and dates a move reads.
inline char UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string UpperStr(std::string s);
std::string LowerStr(std::string s);

// First letter of each run of ASCII letters in upper case, the rest lower case.
std::string CapitalizeWords(std::string s);

std::string TrimLeftChar(const std::string& s, char c);
std::string TrimRightChar(const std::string& s, char c);
std::string TrimChar(const std::string& s, char c);

// Exactly w characters: a longer s keeps its first w, a shorter one is filled.
std::string PadLeft(const std::string& s, char c, unsigned w);
std::string PadRight(const std::string& s, char c, unsigned w);

std::string IntToStr(int32_t n);
// 0 for anything that is not a whole decimal or $hex number.
int32_t StrToIntOrZero(std::string_view s);
// The number form StrToIntOrZero accepts (sign, then decimal digits or $hex),
// without trimming; false when text is not such a number.
bool ParseInt32(std::string_view text, int32_t& value);
// s without the c characters at its ends, as a view into s.
std::string_view TrimCharView(std::string_view s, char c);

std::string HexByte(uint8_t b);
std::string HexWord(uint16_t w);
std::string HexLong(uint32_t v);

// Appends a separator unless s is empty or already ends in one: a backslash
// to a path written with backslashes only ("C:\\MSG"), a slash to any other,
// so that a file named in it reads as the sysop wrote its directory.
void AddSeparator(std::string& s);

// Fixed-size zero-terminated character fields of binary records.
std::string AsciizToStr(const uint8_t* buf, std::size_t len);
// The same characters into out, whose room is kept for the next field.
void AssignAsciiz(std::string& out, const uint8_t* buf, std::size_t len);
// out becomes the n characters at text, in the room it has: a plain copy
// where assign would first see whether text lies inside out. text must not.
inline void AssignCopy(std::string& out, const char* text, std::size_t n) {
    out.clear();
    out.append(text, n);
}
void StrToAsciiz(const std::string& s, std::size_t size, uint8_t* buf);

// 1-based position of the last c in s, 0 when there is none.
std::size_t LastCharPos(char c, const std::string& s);

// s cut to at most n characters (the capacity rule of every string field).
inline std::string CutTo(const std::string& s, std::size_t n) {
    return s.size() > n ? s.substr(0, n) : s;
}

// Case-insensitive (ASCII) equality, used for area ids and file names.
bool SameTextIgnoreCase(const std::string& a, const std::string& b);

// Text made only of bytes below 128.
bool IsAsciiText(const std::string& s);
// Text that is a well-formed UTF-8 byte sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& s);

// A line cut into pieces of at most limit characters (limit > 0): each piece
// ends after the last blank that fits, or at the limit where none does. The
// pieces put together are the line, every character in order; a line that
// fits is one piece.
std::vector<std::string> WrapLine(const std::string& line, std::size_t limit);

// path without its extension when that is one of extensions (each with its
// dot, compared without regard to case); any other dot belongs to the name,
// as in a base named after its echo tag ("ru.linux").
std::string WithoutExtension(const std::string& path,
                             std::initializer_list<const char*> extensions);

}  // namespace kestrel
