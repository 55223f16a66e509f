// Text files read line by line, opened without denying others any access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/Open.h"

namespace kestrel {

// A text file read line by line: LF or CR LF ends a line; a line is cut to
// 255 characters and the rest of it skipped.
class TextFile {
  public:
    // Opens name for shared reading, retrying sharing conflicts.
    IoResult Open(const std::string& name, uint16_t retries);
    bool ReadLine(std::string& line);  // false at the end of the file
    // Like ReadLine, but a line longer than 255 characters arrives whole.
    bool ReadWholeLine(std::string& line);
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

  private:
    bool Fill();
    bool ReadLineUpTo(std::string& line, std::size_t limit);
    File file_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};
// The same as f.Open(name, retries).
IoResult OpenTextShared(TextFile& f, const std::string& name, uint16_t retries);

}  // namespace kestrel
