/*
 * Checks each distinct message base the node's areas name and prints a line for it, with the
 * findings indented below a damaged one. An area of no known format or an absent base is reported
 * but leaves the returned Status OK. The loop goes on past damage, and that Status carries only
 * the first finding of the first damaged base.
 */
#include "app/Console.h"
#include "app/NodeAreas.h"
#include "app/Settings.h"

namespace kestrel {

Status VerifyBases(const Settings& s, Console& console) {
    console.Line(" * Check the message bases");
    bool areasBbsFound = false;
    const std::vector<NodeArea> bases = DistinctBases(NodeAreas(s, areasBbsFound));
    if (!areasBbsFound) console.Line(" * Areas.Bbs not found");
    unsigned damaged = 0, checked = 0;
    Status first;
    for (const NodeArea& a : bases) {
        if (!a.located) {
            console.Line("   " + a.tag + ": no area of a known format (" + a.id + ")");
            continue;
        }
        BaseCheck check;
        check.retries = s.RetryCount;
        CheckBase(a.where, check);
        // Absent bases count as checked; areas without a located base do not.
        ++checked;
        const std::string where = a.where.FormatName() + " " + a.where.path;
        if (check.absent) {
            console.Line("   " + a.tag + ": " + where + ": absent");
            continue;
        }
        if (check.Sound()) {
            console.Line("   " + a.tag + ": " + where + ": sound, " +
                         std::to_string(check.messages) + " messages");
            continue;
        }
        ++damaged;
        console.Line("   " + a.tag + ": " + where + ": damaged");
        for (const BaseFinding& f : check.findings) console.Line("     " + f.Line());
        if (first.ok()) {
            // A base that is neither absent nor sound has at least one finding, so front() is
            // valid here.
            const BaseFinding& f = check.findings.front();
            first = Status::Error(ErrorCode::kDamaged, "check", f.file, f.problem);
        }
    }
    console.Line(" * " + std::to_string(checked) + " bases checked, " + std::to_string(damaged) +
                 " damaged");
    return first;
}

}  // namespace kestrel
