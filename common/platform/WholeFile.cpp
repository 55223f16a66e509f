// Operations that open a named file, do one transfer and close it again.
#include <algorithm>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

namespace {
constexpr std::size_t kZeroChunk = 8000;

// The code of a failed open, its errno kept as the LastOsError.
uint16_t Failed(const IoResult& r) {
    platform::NoteOsError(r.osError);
    return r.code;
}
}  // namespace

uint16_t ReadBlockAt(const std::string& name, const OpenOptions& options, void* buf, uint16_t count,
                     int32_t pos) {
    File f;
    if (const IoResult r = OpenExisting(f, name, options); !r) return Failed(r);
    f.ReadAt(pos, buf, count);
    f.Close();
    return 0;
}

// Opens name for writing, creating it when it is missing. The file is never
// truncated here: it was missing a moment ago, or another program has it
// open, and either way emptying it could destroy what someone just wrote.
static IoResult OpenForUpdate(File& f, const std::string& name, const OpenOptions& options,
                              bool create_unless_denied) {
    const IoResult r = OpenWithMode(f, name, options.WithMode(WritableMode(options.mode)), false);
    if (r) return r;
    const bool create =
        create_unless_denied ? r.code != kErrAccessDenied : r.code == kErrFileNotFound;
    if (!create) return r;
    return OpenWithMode(f, name, options.WithMode(kModeReadWriteDenyNone), true);
}

uint16_t WriteBlockAt(const std::string& name, const OpenOptions& options, const void* buf,
                      uint16_t count, int32_t pos) {
    File f;
    if (const IoResult r = OpenForUpdate(f, name, options, false); !r) return Failed(r);
    if (count > 0) f.WriteAt(pos, buf, count);
    f.Close();
    return 0;
}

uint16_t ZeroExtendFile(const std::string& name, const OpenOptions& options, int32_t size) {
    File f;
    if (const IoResult r = OpenForUpdate(f, name, options, true); !r) return Failed(r);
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
