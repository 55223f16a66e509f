// Checking a JAM base from its raw records, and mending it.
//
// The check walks the headers of .jhr one behind the other and holds them
// against the index and .jdt: index records that point at no header or at
// another message's, headers the index lost, ActiveMsgs against the live
// headers, subfield lengths, the recipient CRCs of the index, signatures.
// The repair rebuilds .jdx from the headers and recounts ActiveMsgs; a
// message whose text is no longer in .jdt is kept aside and marked deleted.
#pragma once

#include <string>

#include "area/BaseCheck.h"

namespace kestrel {

// basePath: the base without its extension.
void CheckJamBase(const std::string& basePath, BaseCheck& out);
// Under the base's lock; with repair.dryRun nothing changes.
Status RepairJamBase(const std::string& basePath, BaseRepair& repair);

}  // namespace kestrel
