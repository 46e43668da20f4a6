#pragma once

#include "gui/pages/page_base.h"

namespace quilvorn::gui {

// The Speed page; an empty page until its job is built.
class SpeedPage : public PageBase {
    Q_OBJECT
public:
    explicit SpeedPage(MainWindow& mainWindow, QWidget* parent = nullptr);
};

} // namespace quilvorn::gui
