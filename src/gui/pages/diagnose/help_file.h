#pragma once

#include <QString>

namespace quilvorn::gui {

// The help page shipped with the program: "quilvorn-help.html" beside the program file, or in
// share/quilvorn/ of an installed program (../share/quilvorn/ from bin/). The first place when
// neither holds it.
QString HelpFilePath();

} // namespace quilvorn::gui
