#include "app/Console.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/FileShare.h"

namespace kestrel {

namespace {

// The console's character set decides how the tree's line-drawing
// characters are written: as box-drawing characters under UTF-8, as the
// code page 437 bytes everywhere else. It is the codeset of the locale the
// environment names for characters (LC_ALL, else LC_CTYPE, else LANG), read
// from the name: loading the locale to ask it took a short job a tenth of a
// millisecond, more than the rest of its start.
bool ConsoleIsUtf8() {
    static const bool utf8 = [] {
        std::string_view name;
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                name = value;
                break;
            }
        }
        // language_territory.codeset@modifier; the codeset in any letter
        // case, with or without its hyphen.
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) return false;
        std::string_view codeset = name.substr(dot + 1);
        codeset = codeset.substr(0, codeset.find('@'));
        std::string normal;
        for (char c : codeset)
            if (c != '-') normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return normal == "utf8";
    }();
    return utf8;
}

}  // namespace

std::string TreeTee() {
    return ConsoleIsUtf8() ? "\u251C" : "\xC3";
}
std::string TreeCorner() {
    return ConsoleIsUtf8() ? "\u2514" : "\xC0";
}
std::string TreeLine() {
    return ConsoleIsUtf8() ? "\u2500" : "\xC4";
}

namespace {

void PutEscaped(std::string& out, unsigned char c) {
    static const char* const kHex = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// The length of the well-formed UTF-8 sequence at text[at], 0 when none
// starts there.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
    if (n == 0 || at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string ShownFor(const std::string& text, bool utf8) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7F) {
            PutEscaped(out, c);
            ++at;
        } else if (!utf8 || c < 0x80) {
            out += text[at++];
        } else if (std::size_t n = Utf8Length(text, at); n != 0) {
            // U+0080-U+009F, the C1 controls, are escaped; letters stay.
            const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
            for (std::size_t i = 0; i < n; ++i) {
                if (c1)
                    PutEscaped(out, static_cast<unsigned char>(text[at + i]));
                else
                    out += text[at + i];
            }
            at += n;
        } else {
            // A byte no character starts with: a terminal may take 0x80-0x9F
            // for a control, so it is escaped; others show as they are.
            if (c <= 0x9F)
                PutEscaped(out, c);
            else
                out += text[at];
            ++at;
        }
    }
    return out;
}

std::string Shown(const std::string& text) {
    return ShownFor(text, ConsoleIsUtf8());
}

void Console::CloseAreaEntry() {
    if (!areaListOpen_) return;
    areaListOpen_ = false;
    if (plain_) {
        Put("   " + TreeCorner() + pendingEntry_ + "\n");
        pendingEntry_.clear();
        return;
    }
    Put("\n");
}

void Console::ProgressStart(const std::string& heading) {
    if (!plain_) Out(heading);
}

void Console::ProgressStep(const std::string& step) {
    if (!plain_) Out(step + std::string(step.size(), '\b'));
}

void Console::ProgressEnd(const std::string& summary, bool alwaysSay) {
    if (!plain_) Out("\r" + std::string(79, ' ') + "\r");
    if (plain_ || alwaysSay) Line(summary);
}

void Console::Out(const std::string& text) {
    CloseAreaEntry();
    Put(text);
}

void Console::Line(const std::string& text) {
    CloseAreaEntry();
    Put(text);
    Put("\n");
}

void Console::AreaEntry(uint16_t number, const std::string& tag) {
    std::string num = std::to_string(number);
    if (num.size() < 4) num.insert(0, 4 - num.size(), ' ');
    if (plain_) {
        // The entry before this one had a follower: its corner is a tee.
        if (areaListOpen_) Put("   " + TreeTee() + pendingEntry_ + "\n");
        pendingEntry_ = TreeLine() + num + " - " + Shown(tag);
        areaListOpen_ = true;
        return;
    }
    if (areaListOpen_) {
        // Back to the start of the open entry: its corner becomes a tee.
        Put("\r   " + TreeTee() + "\n");
    }
    Put("   " + TreeCorner() + TreeLine() + num + " - " + Shown(tag));
    areaListOpen_ = true;
}

StdoutConsole::StdoutConsole() {
    SetPlain(isatty(STDOUT_FILENO) == 0);
}

void StdoutConsole::Write(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        FatalIoError("write", "standard output");
}

void StdoutConsole::Flush() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) FatalIoError("write", "standard output");
}

}  // namespace kestrel
