#include "app/CopyMessage.h"
