// The kludge lines of the messages this program writes itself (posts and
// AreaFix netmail): who wrote them, when in which time zone, and in which
// character set their text is, so that readers show them right.
#pragma once

#include <string>

#include "app/Settings.h"
#include "area/MsgArea.h"

namespace kestrel {

// "CHRS: UTF-8 4" for text that is valid UTF-8 with bytes above 127; the
// configured CHARSET for other 8-bit text; empty (no kludge) for plain ASCII
// text, and for 8-bit text when no CHARSET is configured.
std::string CharsetKludge(const Settings& s, const std::string& text);

// A message this program writes itself, from the node's own address and
// dated now to the second: local, private when it is netmail, with MSGID (a
// serial of its own), PID, TZUTC (the local offset from UTC now) and, when
// the text needs one, CHRS; netmail gets the INTL, FMPT and TOPT that route
// it. text is its lines, each ended by a line end.
MsgRecord OwnMessage(const Settings& s, bool netmail, const std::string& from,
                     const std::string& to, const std::string& subject, const FidoAddress& dest,
                     const std::string& text);

}  // namespace kestrel
