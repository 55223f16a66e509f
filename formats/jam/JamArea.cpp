#include "formats/jam/JamArea.h"
