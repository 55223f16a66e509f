// Placeholder: the SquishArea format class, implemented in this folder.
#pragma once

#include "area/MsgArea.h"

namespace kestrel {

class SquishArea : public MsgArea {
public:
    SquishArea() = default;
};

}  // namespace kestrel
