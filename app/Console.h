// Console output shared by the jobs: every message on standard output, and the
// area list drawn as a tree.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

// Writes text to standard output as it stands (no line end); like OutLine it
// first ends an open area-list entry line.
void Out(const std::string& text);
// Writes text and ends the line; first ends an open area-list entry line so
// that the entry keeps its corner.
void OutLine(const std::string& text);
// Ends an open area-list entry line, if any (AreaListOpen goes off).
void CloseAreaEntry();
// Prints an area-list entry (number right-aligned in 4, " - ", tag) without
// ending the line, turning the previous open entry's corner into a tee.
void PrintAreaEntry(uint16_t number, const std::string& tag);
bool AreaListOpen();
// Forgets an open entry (start of a new list).
void ResetAreaList();
// The line-drawing bytes 0xC3, 0xC0, 0xC4 as the console shows them: UTF-8
// box-drawing characters under a UTF-8 locale, code page 437 bytes otherwise.
std::string TreeTee();
std::string TreeCorner();
std::string TreeLine();
// Flushes standard output; a failed write there ends the program.
void FlushOut();

}  // namespace kestrel
