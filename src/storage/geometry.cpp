#include "geometry.h"
// implemented in the storage work
