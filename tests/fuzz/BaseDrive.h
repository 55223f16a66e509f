// Drives an area the way the jobs do, whatever its files hold: opened for
// reading and walked; then opened, locked, walked, a message written and read
// back, one rewritten and one deleted, committed, and walked again.
#pragma once

#include <string>

namespace kestrel::fuzz {

// id is an area id as the factory takes it ("J/path/base", "F/dir/" ...).
void DriveArea(const std::string& id);

}  // namespace kestrel::fuzz
