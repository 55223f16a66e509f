#include "app/Settings.h"

namespace kestrel {

void ImportBadMessages() {}

}  // namespace kestrel
