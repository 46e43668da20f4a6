#include "drive_list.h"
// implemented in the storage work
