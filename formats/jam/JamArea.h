// Placeholder: the JamArea format class, implemented in this folder.
#pragma once

#include "area/MsgArea.h"

namespace kestrel {

class JamArea : public MsgArea {
public:
    JamArea() = default;
};

}  // namespace kestrel
