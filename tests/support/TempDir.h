// Test support: a fresh directory per test, and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ChildProcess.h"  // RunInChild, which tests of forked children use

namespace kestrel::testing {

// Makes a uniquely named directory under the system's temporary directory and removes it with
// everything in it when the object goes out of scope. The free functions below read and write
// whole files, and take little-endian numbers and text out of the bytes read.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
        // NUL.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        char* made = ::mkdtemp(buf.data());
        path_ = made ? made : "";
    }
    ~TempDir() {
        // With an error code remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the directory while the other object still names it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string ReadText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    WriteBytes(file, std::string(bytes.begin(), bytes.end()));
}

// Bytes 34 12 (hex) give 0x1234; at + 1 must lie inside b.
inline uint16_t Word(const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t Long(const std::vector<uint8_t>& b, std::size_t at) {
    // Widened before the shift, since a top byte from 0x80 up would not fit a signed int.
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The NUL-terminated text at an offset of a record.
inline std::string Asciiz(const std::vector<uint8_t>& b, std::size_t at, std::size_t max) {
    std::string s;
    // A field filled to max has no NUL, so max and the record's end stop the loop too.
    for (std::size_t i = at; i < at + max && i < b.size() && b[i] != 0; ++i)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

}  // namespace kestrel::testing
