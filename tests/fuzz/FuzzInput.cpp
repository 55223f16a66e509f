/*
 * Turns one fuzz input into files on disk and back. SplitInput and JoinInput are the two
 * directions of one format, with the length prefixes first and the file bytes after them. The
 * scratch directory is made on the first FreshDir call, shared by later calls through one static
 * path, and removed by an exit handler.
 */
#include "FuzzInput.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "area/AreaFactory.h"
#include "common/FileShare.h"

namespace kestrel::fuzz {

namespace {

uint32_t Little32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Built before Scratch registers RemoveScratch, so at exit the handler runs first and still finds
// the string alive.
std::string& ScratchPath() {
    static std::string path;
    return path;
}

void RemoveScratch() {
    std::error_code ec;
    if (!ScratchPath().empty()) std::filesystem::remove_all(ScratchPath(), ec);
}

const std::string& Scratch() {
    if (ScratchPath().empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-fuzz-XXXXXX";
        // mkdtemp replaces the Xs in place, so pattern then holds the real name.
        Check(::mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
        ScratchPath() = pattern;
        std::atexit(RemoveScratch);
        // No other program shares the fuzzed files: a base that looks damaged
        // is not waited for, as it would be for a writer in the middle of a
        // message.
        SetFileRetries(1);
    }
    return ScratchPath();
}

}  // namespace

std::vector<Bytes> SplitInput(const uint8_t* data, std::size_t size, std::size_t files) {
    std::vector<std::size_t> lengths(files, 0);
    std::size_t at = 0;
    // Stops when fewer than four bytes remain; lengths not read stay 0 and the leftover bytes fall
    // to the last file.
    for (std::size_t i = 0; i + 1 < files && size - at >= 4; ++i, at += 4)
        lengths[i] = Little32(data + at);
    std::vector<Bytes> out(files);
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t left = size - at;
        // With 3 files and 10 bytes, lengths 1 and 5 leave 2 bytes: the first file gets 1, the
        // second is cut to 1, the last is empty.
        const std::size_t n = i + 1 == files || lengths[i] > left ? left : lengths[i];
        out[i].assign(data + at, data + at + n);
        at += n;
    }
    return out;
}

Bytes JoinInput(const std::vector<Bytes>& files) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        const uint32_t n = uint32_t(files[i].size());
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(n >> (8 * k)));
    }
    for (const Bytes& f : files) out.insert(out.end(), f.begin(), f.end());
    return out;
}

std::string FreshDir(const std::string& name) {
    const std::string dir = Scratch() + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // create_directories returns false for a directory that already exists, so a removal that
    // failed stops the run here too.
    Check(std::filesystem::create_directories(dir, ec), "a fresh directory can be made");
    return dir;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    Check(bool(out), "an input file can be written");
}

// A file that can't be opened reads as empty, so JoinFiles adds no bytes for it.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFiles(const std::string& dir, const std::vector<std::string>& names,
                const std::vector<Bytes>& files) {
    for (std::size_t i = 0; i < names.size() && i < files.size(); ++i)
        WriteFile(dir + "/" + names[i], files[i]);
}

Bytes JoinFiles(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<Bytes> files;
    for (const std::string& name : names) files.push_back(ReadFile(dir + "/" + name));
    return JoinInput(files);
}

void Check(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: this does not hold: %s\n", rule);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestrel::fuzz
