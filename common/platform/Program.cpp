// The program itself: where it lives, and how it ends on a fatal I/O error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

// Finds the program's directory and ends the process on a fatal I/O error. The directory comes
// from KESTREL_HOME or else from the running executable, and ends in a separator, so a file name
// can be appended directly.
std::string ProgramDirectory() {
    const char* home = std::getenv("KESTREL_HOME");
    std::string dir;
    if (home != nullptr && *home != '\0') {
        dir = home;
    } else {
        char buf[4096];
        // readlink writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return "./";
        dir = ParentOf(std::string(buf, static_cast<std::size_t>(n)));
    }
    if (!IsSeparator(dir.back())) dir += '/';
    return dir;
}

void FatalIoError(const std::string& operation, const std::string& file) {
    // errno is taken before the other overload calls fflush, which may change it.
    FatalIoError(operation, file, errno);
}

void FatalIoError(const std::string& operation, const std::string& file, int err) {
    std::fflush(stdout);
    if (err != 0) {
        std::fprintf(stderr, "Fatal I/O error: %s failed on %s: %s\n", operation.c_str(),
                     file.c_str(), std::strerror(err));
    } else {
        std::fprintf(stderr, "Fatal I/O error: %s failed on %s\n", operation.c_str(), file.c_str());
    }
    std::exit(kFatalIoExitCode);
}

}  // namespace kestrel
