// The copy steps shared by the jobs that move messages between areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/Console.h"
#include "area/MsgArea.h"

namespace kestrel {

// How a copy treats the record it read from its source.
enum class CopyRule {
    kMove,  // the message changes areas: everything goes with it
    // A copy beside the original (a personal copy, a bad message imported
    // into its echo): it must not go out again as the original did, so no
    // routing request travels with it and it is stored as echomail.
    kCopy,
};

// The record a copy writes into its target: the source's, without the reply
// links (numbers of the source area that mean nothing in the target), and
// for a kCopy with only the attributes msgattr::kKeptByCopies.
MsgRecord CopyOf(MsgRecord source, CopyRule rule);
// The same made of the record itself, for a move that has no more use for
// the record it read.
void TurnIntoCopy(MsgRecord& record, CopyRule rule);

// The lines of a message as a reader meets them (kludges, text, SEEN-BY and
// PATH), without their line ends; line feeds and soft returns are left out
// of the lines, as a line reader leaves them out.
std::vector<std::string> MessageLines(const MsgRecord& r);

// n right-aligned in width columns; a wider number is shown whole.
std::string RightAligned(uint32_t n, std::size_t width);

// How the jobs that copy single messages report one: " * Found MSG ", the
// count in 3 columns and the subject in quotes, then sender and recipient.
void PrintFoundMessage(Console& console, uint32_t count, const std::string& subject,
                       const std::string& from, const std::string& to);

// Replaces the text file name with lines, each ended by a line end: written
// to a new file beside it and renamed over it, so that a reader (or a crash)
// sees the old file or the new one, never a part. Not OK when it failed (the
// file and the system's reason); the old file is then unchanged. retries: the
// attempts on a temporary file held.
Status ReplaceTextFile(const std::string& name, const std::vector<std::string>& lines,
                       uint16_t retries);

}  // namespace kestrel
