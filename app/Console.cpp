#include "app/Console.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "common/FileShare.h"

namespace kestrel {

namespace {

bool areaListOpen = false;

void Write(const std::string& text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        FatalIoError("write", "standard output");
}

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

bool AreaListOpen() {
    return areaListOpen;
}
void ResetAreaList() {
    areaListOpen = false;
}

void CloseAreaEntry() {
    if (!areaListOpen) return;
    areaListOpen = false;
    Write("\n");
}

void Out(const std::string& text) {
    CloseAreaEntry();
    Write(text);
}

void OutLine(const std::string& text) {
    CloseAreaEntry();
    Write(text);
    Write("\n");
}

void PrintAreaEntry(uint16_t number, const std::string& tag) {
    if (areaListOpen) {
        // Back to the start of the open entry: its corner becomes a tee.
        Write("\r   " + TreeTee() + "\n");
    }
    std::string num = std::to_string(number);
    if (num.size() < 4) num.insert(0, 4 - num.size(), ' ');
    Write("   " + TreeCorner() + TreeLine() + num + " - " + tag);
    areaListOpen = true;
}

void FlushOut() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) FatalIoError("write", "standard output");
}

}  // namespace kestrel
