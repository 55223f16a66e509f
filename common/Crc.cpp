#include "common/Crc.h"
