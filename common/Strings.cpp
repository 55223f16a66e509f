#include "common/Strings.h"
