// The copy steps shared by the jobs that move messages between areas.
#pragma once

#include <string>

#include "area/MsgArea.h"

namespace kestrel {

// Copies the header fields that travel with a message, from the current
// message of source to the message being composed in target.
void CopyHeader(MsgArea& source, MsgArea& target);

// Copies the text and kludge lines of source (already rewound) into target.
// When msgId is given, the last ^AMSGID line met is stored there.
void CopyMessageText(MsgArea& source, MsgArea& target, std::string* msgId = nullptr);

}  // namespace kestrel
