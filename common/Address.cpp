#include "common/Address.h"
