// Drives an area the way the jobs do, whatever its files hold: opened for
// reading and walked (no file may change); then opened, locked, walked, one
// message rewritten and deleted, one written and read back, committed, and
// walked again; then opened once more, where the committed message must be.
#pragma once

#include <string>

namespace kestrel::fuzz {

// id is an area id as the factory takes it ("J/path/base", "F/dir/" ...),
// dir the directory that holds the area's files and nothing else.
void DriveArea(const std::string& id, const std::string& dir);

}  // namespace kestrel::fuzz

namespace kestrel::fuzz {

// Checks and repairs the base of id, whose files lie alone in dir, the way
// /V, /RN and /R do: the check and the dry run change no byte, a repair that
// answers OK leaves a base that checks sound, a sound base is left alone, and
// a second repair changes nothing.
void CheckAndMend(const std::string& id, const std::string& dir);

}  // namespace kestrel::fuzz
