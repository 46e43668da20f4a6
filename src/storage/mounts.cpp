#include "mounts.h"
// implemented in the storage work
