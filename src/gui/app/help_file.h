#pragma once

#include <QString>

namespace quilvorn::gui {

// A file shipped with the program: beside the program file (the build tree), or in
// share/quilvorn/ of an installed program (../share/quilvorn/ from bin/). The first place when
// neither holds it.
QString ProgramDataPath(const QString& name);

// The help page, "quilvorn-help.html", found as above.
QString HelpFilePath();

// The default pattern file, "PATTERNS.TXT", found as above; the user's own places come first.
QString DefaultPatternFilePath();

} // namespace quilvorn::gui
