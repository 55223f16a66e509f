#include "app/Settings.h"

namespace kestrel {

void ScanPersonalMail() {}

}  // namespace kestrel
