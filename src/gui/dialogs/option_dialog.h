#pragma once

#include "engines/options/test_options.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace quilvorn::gui {

class RangeSpinEdit;

// The modal "Options" dialog of the Diagnose page. It works on its own copy of the eight test
// options; the page copies them back (values()) only when the dialog ends with OK. The limit
// group ("Limit:", the limit box with its arrows, "errors") is shown only while "Stop when
// error occurs" is not ticked. OK refuses a limit outside 1 to 100 with the range message.
class COptionDialog : public QDialog {
    Q_OBJECT
public:
    // options: the record to start from; none leaves every flag 0 and the limit 50.
    explicit COptionDialog(QWidget* parent, const engines::TestOptions* options = nullptr);

    // What OK accepted (or the starting values before that).
    [[nodiscard]] engines::TestOptions values() const { return m_values; }

    [[nodiscard]] QCheckBox* quickTestBox() const { return m_quickTest; }
    [[nodiscard]] QCheckBox* readOnlyBox() const { return m_readOnly; }
    [[nodiscard]] QCheckBox* writeOnlyBox() const { return m_writeOnly; }
    [[nodiscard]] QCheckBox* verifyBox() const { return m_verify; }
    [[nodiscard]] QCheckBox* formatAfterDoneBox() const { return m_formatAfterDone; }
    [[nodiscard]] QCheckBox* stopAtErrorBox() const { return m_stopAtError; }
    [[nodiscard]] RangeSpinEdit* limitEdit() const { return m_limit; }
    [[nodiscard]] QLabel* limitLabel() const { return m_limitLabel; }
    [[nodiscard]] QLabel* errorsLabel() const { return m_errorsLabel; }
    [[nodiscard]] QComboBox* formatTypeCombo() const { return m_formatType; }
    [[nodiscard]] QPushButton* okButton() const { return m_ok; }
    [[nodiscard]] QPushButton* cancelButton() const { return m_cancel; }

public slots:
    void accept() override;

private:
    void buildControls();
    void putValues();
    // Takes the controls into m_values; false (after the range message) when the limit is out
    // of range, which leaves the limit there as it was.
    bool takeValues();
    void showLimitGroup();
    void onStopAtErrorClicked();

    engines::TestOptions m_values; // the dialog's own copy of the options

    QCheckBox* m_quickTest = nullptr;
    QCheckBox* m_readOnly = nullptr;
    QCheckBox* m_writeOnly = nullptr;
    QCheckBox* m_verify = nullptr;
    QCheckBox* m_formatAfterDone = nullptr;
    QCheckBox* m_stopAtError = nullptr;
    QLabel* m_limitLabel = nullptr;
    RangeSpinEdit* m_limit = nullptr;
    QLabel* m_errorsLabel = nullptr;
    QLabel* m_formatAsLabel = nullptr;
    QComboBox* m_formatType = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace quilvorn::gui
