// The copy steps shared by the jobs that move messages between areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/Console.h"
#include "area/MsgArea.h"

namespace kestrel {

// Copies the header fields that travel with a message, from the current
// message of source to the message being composed in target.
void CopyHeader(MsgArea& source, MsgArea& target);

// Copies the text and kludge lines of source (already rewound) into target.
// When msgId is given, the last ^AMSGID line met is stored there.
void CopyMessageText(MsgArea& source, MsgArea& target, std::string* msgId = nullptr);

// Reads the next whole text line of source, however long, without its line
// end (line feeds and soft returns are skipped as GetLine skips them). False
// once the text is exhausted and no line is left.
bool ReadTextLine(MsgArea& source, std::string& line);

// Lines that travel through PutKludge: ^A kludges, AREA: and SEEN-BY: lines.
bool IsKludgeLike(const std::string& line);

// n right-aligned in width columns; a wider number is shown whole.
std::string RightAligned(uint32_t n, std::size_t width);

// How the jobs that copy single messages report one: " * Found MSG ", the
// count in 3 columns and the subject in quotes, then sender and recipient.
void PrintFoundMessage(Console& console, uint32_t count, const std::string& subject,
                       const std::string& from, const std::string& to);

// Replaces the text file name with lines, each ended by a line end: written
// to a new file beside it and renamed over it, so that a reader (or a crash)
// sees the old file or the new one, never a part. False when it failed; the
// old file is then unchanged.
bool ReplaceTextFile(const std::string& name, const std::vector<std::string>& lines);

}  // namespace kestrel
