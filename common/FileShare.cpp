#include "common/FileShare.h"
