/*
 * Takes a base through check, dry run, repair and second repair, and compares the bytes of its
 * directory between the steps. The order matters: one snapshot from before the check serves three
 * comparisons, and another taken after the first repair serves the last one. What the first check
 * found decides later whether the repair was free to change files.
 */
#include <cstdio>
#include <filesystem>
#include <map>

#include "BaseDrive.h"
#include "FuzzInput.h"
#include "area/BaseSurvey.h"

namespace kestrel::fuzz {

namespace {

std::map<std::string, Bytes> Snapshot(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
    return files;
}

}  // namespace

void CheckAndMend(const std::string& id, const std::string& dir) {
    BaseLocation where;
    Check(LocateBase(id, where), "the area id names a base");
    const auto laidOut = Snapshot(dir);
    BaseCheck found;
    CheckBase(where, found);
    Check(Snapshot(dir) == laidOut, "a check changes no byte");
    BaseRepair dry;
    dry.dryRun = true;
    RepairBase(where, dry).IgnoreError();  // what it would do is of no interest here
    Check(Snapshot(dir) == laidOut, "a dry run changes no byte");

    BaseRepair repair;
    const Status mended = RepairBase(where, repair);
    BaseCheck after;
    CheckBase(where, after);
    // An absent base is let through, as it need not check sound; the findings go to stderr first
    // because Check aborts.
    if (mended.ok() && !after.Sound() && !after.absent) {
        for (const BaseFinding& f : after.findings) std::fprintf(stderr, "%s\n", f.Line().c_str());
        Check(false, "a repaired base checks sound");
    }
    if (found.Sound() || found.absent)
        Check(Snapshot(dir) == laidOut, "a sound base is left alone");
    const auto once = Snapshot(dir);
    BaseRepair again;
    RepairBase(where, again).IgnoreError();  // the files tell what it did
    if (mended.ok()) Check(Snapshot(dir) == once, "a second repair changes nothing");
}

}  // namespace kestrel::fuzz
