// Test support: text and console output split into lines, the latter as a
// terminal (or a log shown on one) presents it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrel::testing {

// The lines of a text, each without the byte that ends it (a line feed, or a
// carriage return for message text); a last line without one counts too.
inline std::vector<std::string> Lines(const std::string& text, char end = '\n') {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == end) {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The lines a terminal shows for the output: a carriage return goes back to
// the start of the line and a backspace one column back, later characters
// overwrite earlier ones; trailing blanks are dropped. A UTF-8 sequence
// takes one column, as the tree glyphs do; a lone byte that only looks like
// the start of one (a code page 437 glyph) takes a column of its own.
inline std::vector<std::string> ScreenLines(const std::string& out) {
    std::vector<std::string> lines;
    std::vector<std::string> cells;
    std::size_t col = 0;
    auto endLine = [&] {
        std::string line;
        for (const std::string& c : cells) line += c;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        cells.clear();
        col = 0;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\n') {
            endLine();
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\b') {
            if (col > 0) --col;
        } else {
            std::string cell(1, c);
            if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) {
                while (i + 1 < out.size() &&
                       (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80)
                    cell.push_back(out[++i]);
            }
            if (col < cells.size())
                cells[col] = cell;
            else
                cells.push_back(cell);
            ++col;
        }
    }
    if (!cells.empty()) endLine();
    return lines;
}

}  // namespace kestrel::testing
