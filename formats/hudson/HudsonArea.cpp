#include "formats/hudson/HudsonArea.h"
