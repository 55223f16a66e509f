#include "app/Settings.h"

namespace kestrel {

void ConvertAreas() {}

}  // namespace kestrel
