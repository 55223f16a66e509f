// How a job says why something failed: the line the program defines, then
// ": " and the reason made from the Status, on the same line, so that a log
// search for the defined text still finds it and the sysop reads the cause.
#pragma once

#include <string>

#include "common/Status.h"
#include "common/platform/Results.h"

namespace kestrel {

// line + ": " + the reason ("file: detail"); a lock that was not obtained
// also says how long it was waited for. line alone when why is OK.
std::string WithReason(const std::string& line, const Status& why);

// Why a text file cannot be read: the error its open met, or what the file
// system says about it.
Status TextFileProblem(const std::string& name, const IoResult& opened = {});

// Why the lock of the area named by id was not obtained: the format's
// account (whose lock, where), or the plain fact.
class MsgArea;
Status LockFailure(MsgArea& area, const std::string& id);

// Why Areas.Bbs cannot be read: AREASBBS not set, the error its open met, or
// what the file system says about the file.
struct Settings;
Status AreasBbsProblem(const Settings& settings, const IoResult& opened = {});

}  // namespace kestrel
