// Operations that open a named file, do one transfer and close it again.
#include <algorithm>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

namespace {
constexpr std::size_t kZeroChunk = 8000;
}  // namespace

uint16_t ReadBlockAt(const std::string& name, void* buf, uint16_t count, int32_t pos) {
    File f;
    if (!OpenExisting(f, name)) return LastIoError;
    f.ReadAt(pos, buf, count);
    f.Close();
    return 0;
}

// Opens name for writing, creating it when it is missing. The file is never
// truncated here: it was missing a moment ago, or another program has it
// open, and either way emptying it could destroy what someone just wrote.
static bool OpenForUpdate(File& f, const std::string& name, bool create_unless_denied) {
    if (OpenWithMode(f, name, WritableOpenMode(), false)) return true;
    const bool create =
        create_unless_denied ? LastIoError != kErrAccessDenied : LastIoError == kErrFileNotFound;
    return create && OpenWithMode(f, name, kModeReadWriteDenyNone, true);
}

uint16_t WriteBlockAt(const std::string& name, const void* buf, uint16_t count, int32_t pos) {
    File f;
    if (!OpenForUpdate(f, name, false)) return LastIoError;
    if (count > 0) f.WriteAt(pos, buf, count);
    f.Close();
    return 0;
}

uint16_t ZeroExtendFile(const std::string& name, int32_t size) {
    File f;
    if (!OpenForUpdate(f, name, true)) return LastIoError;
    static const char zeros[kZeroChunk] = {};
    int64_t have = f.Size();
    while (have < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(size - have, kZeroChunk));
        f.WriteAt(have, zeros, n);
        have += static_cast<int64_t>(n);
    }
    f.Close();
    return 0;
}

}  // namespace kestrel
