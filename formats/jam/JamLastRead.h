// The last-read records of a JAM base (.jlr): one 16-byte record per user,
// in no particular order, found by the user number. The file is opened for
// each call and closed again; other programs keep their records in it too.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/Open.h"

namespace kestrel {

// The highest-read number of the user's record; 0 when there is none.
uint32_t ReadLastRead(const std::string& jlrName, const OpenOptions& options, uint32_t user);
// Sets last-read and highest-read of the user's record to num, appending a
// record when the user has none (and creating the file when it is missing).
void StoreLastRead(const std::string& jlrName, const OpenOptions& options, uint32_t user,
                   uint32_t num);

}  // namespace kestrel
