// Program paths on the Linux file system: drive letters mapped through
// KESTREL_DRIVE_X, both separators, and names looked up without regard to
// letter case where they do not exist as typed.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/platform/Internal.h"

namespace kestrel {
namespace platform {

namespace {

// Turns a program path into a Linux path in two steps: Split cuts it into a base and its parts,
// and ResolveSplit joins them again, correcting names against the disk where needed. StatName and
// ResolvePath run both steps, and CanonicalPath goes through ResolvePath, so a drive without a
// mapping fails in all three before any file is looked at. A name that matches nothing is kept as
// typed, so a resolved path need not exist and can serve to create a file.
char FoldChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Only A to Z change, whatever the locale; bytes outside ASCII stay as they are.
std::string Fold(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = FoldChar(c);
    return out;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

namespace {

bool HasDriveLetter(const std::string& path) {
    if (path.size() < 2 || path[1] != ':') return false;
    const char c = path[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// lstat does not follow a link, so a link whose target is missing still counts as an existing
// name.
bool LStatOk(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Knows only '/', so it is meant for Linux paths: "a/b" gives "a", "/b" gives "/" and "b" gives
// ".".
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A change this process is about to make to the entries of one or two

// ---------------------------------------------------------------------------
// Program paths: "C:\MSG\NET\3.MSG", "msg\net", "/var/spool/fido/net".

bool Split(const std::string& path, SplitPath& out) {
    out = SplitPath();
    std::size_t i = 0;
    if (HasDriveLetter(path)) {
        // Clearing bit 0x20 makes the letter upper case ('c' 0x63 becomes 'C' 0x43); this holds
        // only because HasDriveLetter has let nothing but letters through.
        const char letter = static_cast<char>(path[0] & ~0x20);
        const std::string var = std::string("KESTREL_DRIVE_") + letter;
        const char* dir = std::getenv(var.c_str());
        if (dir == nullptr || *dir == '\0') return false;
        out.base = dir;
        while (out.base.size() > 1 && out.base.back() == '/') out.base.pop_back();
        // Separators after the colon are skipped below, so "C:MSG" and "C:\MSG" name the same
        // place under the mapped directory.
        i = 2;
    } else if (!path.empty() && IsSeparator(path[0])) {
        out.base = "/";
    }
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !IsSeparator(path[j])) ++j;
        // Runs of separators and one at the end add no empty part: "msg\\net/" gives "msg" and
        // "net". Parts such as ".." are kept, not folded away.
        if (j > i) out.parts.push_back(path.substr(i, j - i));
        i = j;
    }
    return true;
}

// Joins the first n parts, and n must not exceed parts.size(); n - 1 gives the parent. An empty
// base with no parts becomes ".".
std::string Join(const std::string& base, const std::vector<std::string>& parts, std::size_t n) {
    std::string out = base;
    for (std::size_t k = 0; k < n; ++k) out = JoinPath(out, parts[k]);
    return out.empty() ? "." : out;
}

std::string MatchCase(const std::string& dir, const std::string& name) {
    if (name == "." || name == "..") return name;
    const std::string found = FindIgnoringCase(dir, name);
    return found.empty() ? name : found;
}

std::string ResolveSplit(const SplitPath& sp) {
    const std::size_t n = sp.parts.size();
    const std::string typed = Join(sp.base, sp.parts, n);
    if (n == 0 || LStatOk(typed)) return typed;  // the common case: one stat
    const std::string parent = Join(sp.base, sp.parts, n - 1);
    const std::string& last = sp.parts[n - 1];
    bool parent_is_dir = false;
    if (last != "." && last != "..") {
        const std::string found = FindIgnoringCase(parent, last, &parent_is_dir);
        // With the parent there as typed, only the last name can differ, so walking the whole path
        // is not needed.
        if (parent_is_dir) return JoinPath(parent, found.empty() ? last : found);
    }
    std::string cur = sp.base;
    // Once a part has no match, nothing below it can exist, so the remaining parts are added as
    // typed without further lookups.
    bool exists = true;
    for (const std::string& part : sp.parts) {
        const std::string as_typed = JoinPath(cur, part);
        // The exact spelling wins over one that differs in case, which matters when a directory
        // holds both "NET" and "net".
        if (exists && !LStatOk(as_typed)) {
            const std::string found = FindIgnoringCase(cur, part);
            if (found.empty()) {
                exists = false;
            } else {
                cur = JoinPath(cur, found);
                continue;
            }
        }
        cur = as_typed;
    }
    return cur;
}

bool StatName(const std::string& name, struct stat& st) {
    SplitPath sp;
    if (!Split(name, sp)) return false;
    const std::string typed = Join(sp.base, sp.parts, sp.parts.size());
    if (::stat(typed.c_str(), &st) == 0) return true;
    // Only a missing name can be cured by another spelling; other errors, such as a refused
    // access, end here. errno must be read before ResolveSplit makes calls that change it.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::string found = ResolveSplit(sp);
    return found != typed && ::stat(found.c_str(), &st) == 0;
}

}  // namespace platform

using namespace platform;

bool ResolvePath(const std::string& path, std::string& resolved) {
    SplitPath sp;
    if (!Split(path, sp)) {
        resolved.clear();
        return false;
    }
    resolved = ResolveSplit(sp);
    return true;
}

std::string CanonicalPath(const std::string& path) {
    std::string resolved;
    if (!ResolvePath(path, resolved)) return {};
    char* real = ::realpath(resolved.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    // realpath allocates the result itself when given a null buffer, so it has to be freed here.
    std::free(real);
    return out;
}

}  // namespace kestrel
