#pragma once

#include "gui/pages/page_base.h"

namespace quilvorn::gui {

// The Diagnose page; an empty page until its job is built.
class DiagnosePage : public PageBase {
    Q_OBJECT
public:
    explicit DiagnosePage(MainWindow& mainWindow, QWidget* parent = nullptr);
};

} // namespace quilvorn::gui
