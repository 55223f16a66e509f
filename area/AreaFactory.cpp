#include "area/AreaFactory.h"
