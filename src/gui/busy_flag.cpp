#include "gui/busy_flag.h"

namespace quilvorn::gui {

int g_bBusy = 0;

} // namespace quilvorn::gui
