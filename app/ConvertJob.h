// The pieces of the conversion job that read MsgCvt.Cfg.
#pragma once

#include <string>

namespace kestrel {

// A conversion line of MsgCvt.Cfg: "CVT", the source id and the target id,
// in any letter case and with any spaces around them. False for any other
// line. The ids keep the letter case typed: their paths name Linux files.
bool ParseConversionLine(const std::string& line, std::string& sourceId, std::string& targetId);

}  // namespace kestrel
