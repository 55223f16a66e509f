/*
 * Prints a table of the node's areas with their counts, sizes and states, ending in a total.
 * ListAreas takes the areas from NodeAreas, surveys each located one and turns the result into a
 * row of text. PrintRows gets the rows only when all are complete, since the column widths depend
 * on every one of them.
 */
#include <algorithm>
#include <array>
#include <set>

#include "app/Console.h"
#include "app/NodeAreas.h"
#include "app/Settings.h"

namespace kestrel {

namespace {

constexpr std::size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

// The state column: sound, damaged with the first problem, absent, locked.
std::string StateOf(const NodeArea& a, const BaseCheck& check) {
    if (!a.located) return "no area of a known format";
    switch (check.State()) {
        case BaseState::kDamaged:
            // Relies on a damaged base having at least one finding, as front() of an empty list is
            // undefined.
            return "damaged: " + check.findings.front().Line();
        default:
            return BaseStateName(check.State());
    }
}

// On a terminal a location longer than this keeps its end behind "...", so
// the columns stay on the screen; in a file or a pipe it stays whole.
constexpr std::size_t kScreenLocation = 32;

std::string Shown(const std::string& location, bool terminal) {
    if (!terminal || location.size() <= kScreenLocation) return location;
    // The dots count towards the limit: a location of 40 characters becomes "..." and its last 29,
    // 32 in all.
    return "..." + location.substr(location.size() - (kScreenLocation - 3));
}

void PrintRows(const std::vector<Row>& rows, bool tabs, Console& console) {
    // The braces zero the widths, which std::max needs as its starting point.
    std::array<std::size_t, kColumns> width{};
    for (const Row& r : rows)
        for (std::size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], r[c].size());
    for (const Row& r : rows) {
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            if (tabs) {
                line += (c > 0 ? "\t" : "") + r[c];
                continue;
            }
            if (c > 0) line += "  ";
            // Numbers right-aligned, words left-aligned; the last column as it is.
            const bool number = c >= 3 && c <= 5;
            // Cannot wrap below zero, because the width is the largest size found in this column.
            const std::string pad(width[c] - r[c].size(), ' ');
            if (c + 1 == kColumns)
                line += r[c];
            else
                line += number ? pad + r[c] : r[c] + pad;
        }
        // Padding before an empty last cell, as in the total row, is cut off. For a line of blanks
        // only, npos + 1 wraps to 0 and leaves an empty line.
        console.Line(tabs ? line : line.substr(0, line.find_last_not_of(' ') + 1));
    }
}

}  // namespace

Status ListAreas(const Settings& s, Console& console) {
    bool areasBbsFound = false;
    const std::vector<NodeArea> areas = NodeAreas(s, areasBbsFound);
    std::vector<Row> rows;
    rows.push_back(Row{"tag", "format", "location", "messages", "highest", "bytes", "state"});
    uint64_t messages = 0;
    int64_t bytes = 0;
    std::set<std::string> counted;
    for (const NodeArea& a : areas) {
        BaseCheck check;
        check.retries = s.RetryCount;
        if (a.located) {
            CheckBase(a.where, check);
            // Set before StateOf is called below, so that the check it reads is complete.
            check.locked = BaseLockedElsewhere(a.where, s.RetryCount);
        }
        messages += check.messages;
        // A base's bytes count once however many of its boards are listed.
        if (a.located && counted.insert(a.where.Key()).second) bytes += check.bytes;
        // An absent base shows "-" for messages and highest but still its bytes; an area not
        // located shows "-" in all three.
        const bool shown = a.located && !check.absent;
        rows.push_back(
            Row{a.tag, a.located ? a.where.FormatName() : "?",
                Shown(a.located ? a.where.path : a.id, s.OutputIsTerminal && !s.ListTabs),
                shown ? std::to_string(check.messages) : "-",
                shown ? std::to_string(check.highest) : "-",
                a.located ? std::to_string(check.bytes) : "-", StateOf(a, check)});
    }
    rows.push_back(Row{"total", "", std::to_string(areas.size()) + " areas",
                       std::to_string(messages), "", std::to_string(bytes), ""});
    PrintRows(rows, s.ListTabs, console);
    // Reported only after the table, so the areas known without Areas.Bbs are still listed
    // although the job returns an error.
    if (!areasBbsFound) {
        console.Line(" * Areas.Bbs not found");
        return Status::Error(ErrorCode::kNotFound, "open", s.AreasBbsPath);
    }
    return Status::OK();
}

}  // namespace kestrel
