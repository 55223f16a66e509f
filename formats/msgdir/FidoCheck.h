// Checking a directory of *.MSG files, and mending it: files shorter than a
// message header, and *.MSG names that are no message number.
#pragma once

#include <string>

#include "area/BaseCheck.h"

namespace kestrel {

// dir: the directory, ending in a separator.
void CheckFidoDir(const std::string& dir, BaseCheck& out);
// A file too short to be a message is renamed aside ("<name>.lost"); a whole
// message under a name that is no number gets the next free number. With
// repair.dryRun nothing changes.
Status RepairFidoDir(const std::string& dir, BaseRepair& repair);

}  // namespace kestrel
