/*
 * Checks each located message base, repairs the unsound ones and checks them again: only a sound
 * second check counts as mended. A base that fails does not stop the loop, and the first failure
 * is returned at the end. A dry run makes the same repair call with its flag set.
 */
#include "app/Console.h"
#include "app/NodeAreas.h"
#include "app/Settings.h"

namespace kestrel {

Status RepairBases(const Settings& s, Console& console) {
    const bool dryRun = s.RepairDryRun;
    console.Line(dryRun ? " * Repair the message bases (dry run: nothing changes)"
                        : " * Repair the message bases");
    bool areasBbsFound = false;
    const std::vector<NodeArea> bases = DistinctBases(NodeAreas(s, areasBbsFound));
    // Not a failure: the loop still runs over whatever bases were gathered.
    if (!areasBbsFound) console.Line(" * Areas.Bbs not found");
    unsigned mended = 0;
    Status first;
    for (const NodeArea& a : bases) {
        if (!a.located) continue;
        BaseCheck before;
        before.retries = s.RetryCount;
        CheckBase(a.where, before);
        if (before.absent || before.Sound()) continue;
        const std::string where = a.where.FormatName() + " " + a.where.path;
        console.Line("   " + a.tag + ": " + where);
        BaseRepair repair;
        repair.dryRun = dryRun;
        repair.retries = s.RetryCount;
        Status st = RepairBase(a.where, repair);
        // Printed before the status is tested, so a repair that fails still shows the actions it
        // listed.
        for (const std::string& action : repair.actions)
            console.Line("     " + std::string(dryRun ? "would: " : "") + action);
        if (!st) {
            console.Line("     * Not repaired: " + st.ToString());
            if (first.ok()) first = st;
            continue;
        }
        // Nothing was changed, so a second check would report the same damage as a failure.
        if (dryRun) continue;
        BaseCheck after;
        after.retries = s.RetryCount;
        CheckBase(a.where, after);
        if (after.Sound()) {
            ++mended;
            console.Line("     now sound, " + std::to_string(after.messages) + " messages");
            continue;
        }
        for (const BaseFinding& f : after.findings) console.Line("     still: " + f.Line());
        if (first.ok())
            first = Status::Error(ErrorCode::kDamaged, "repair", after.findings.front().file,
                                  after.findings.front().problem);
    }
    // With three unsound bases, one not repaired and one still unsound afterwards, this prints 1.
    if (!dryRun) console.Line(" * " + std::to_string(mended) + " bases repaired");
    return first;
}

}  // namespace kestrel
