#include "formats/squish/SquishArea.h"
