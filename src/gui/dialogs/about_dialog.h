#pragma once

#include <QDialog>

namespace quilvorn::gui {

// "About Quilvorn": the program icon, the version line and two lines about the tool.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

} // namespace quilvorn::gui
