#include "formats/msgdir/FidoArea.h"
