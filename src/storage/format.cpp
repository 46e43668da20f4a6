#include "format.h"
// implemented in the storage work
