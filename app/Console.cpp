#include "app/Console.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "common/FileShare.h"

namespace kestrel {

namespace {

// The console's character set decides how the tree's line-drawing
// characters are written: as box-drawing characters under UTF-8, as the
// code page 437 bytes everywhere else.
bool ConsoleIsUtf8() {
    static const bool utf8 = [] {
        std::setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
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

void Console::CloseAreaEntry() {
    if (!areaListOpen_) return;
    areaListOpen_ = false;
    Put("\n");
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
    if (areaListOpen_) {
        // Back to the start of the open entry: its corner becomes a tee.
        Put("\r   " + TreeTee() + "\n");
    }
    std::string num = std::to_string(number);
    if (num.size() < 4) num.insert(0, 4 - num.size(), ' ');
    Put("   " + TreeCorner() + TreeLine() + num + " - " + tag);
    areaListOpen_ = true;
}

void StdoutConsole::Write(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        FatalIoError("write", "standard output");
}

void StdoutConsole::Flush() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) FatalIoError("write", "standard output");
}

}  // namespace kestrel
