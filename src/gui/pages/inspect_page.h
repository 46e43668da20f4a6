#pragma once

#include "gui/pages/page_base.h"

namespace quilvorn::gui {

// The Inspect page; an empty page until its job is built.
class InspectPage : public PageBase {
    Q_OBJECT
public:
    explicit InspectPage(MainWindow& mainWindow, QWidget* parent = nullptr);
};

} // namespace quilvorn::gui
