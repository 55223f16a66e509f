// Placeholder: the HudsonArea format class, implemented in this folder.
#pragma once

#include "area/MsgArea.h"

namespace kestrel {

class HudsonArea : public MsgArea {
public:
    HudsonArea() = default;
};

}  // namespace kestrel
