#include "app/Settings.h"

namespace kestrel {

void ForwardAreaFixRequests() {}

}  // namespace kestrel
