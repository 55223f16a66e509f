#pragma once
#include "area/MsgArea.h"
namespace kestrel {
class FidoArea : public MsgArea {};
}  // namespace kestrel
