/*
 * Shows the described lines of a card identity in two places: facts as labelled rows of a form,
 * hints in a box of their own below. The constructor does all the building, and valueOf later
 * reads the facts back from the form's labels, so the form is their only store. Hints are kept in
 * m_hints as well.
 */
#include "gui/dialogs/card_details_dialog.h"

#include "storage/card_identity_text.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace quilvorn::gui {

namespace {

// Makes a label whose text can be marked and copied with the mouse, and which wraps long values.
QLabel* selectableLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

} // namespace

CardDetailsDialog::CardDetailsDialog(const QString& devicePath,
                                     const std::optional<storage::CardIdentity>& identity,
                                     QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Card Details"));
    auto* outer = new QVBoxLayout(this);
    m_facts = new QFormLayout;
    outer->addLayout(m_facts);
    if (!identity) {
        // This row has no label beside it, so valueOf passes over it.
        m_facts->addRow(selectableLabel(
            QStringLiteral("The system lists no drive for %1.").arg(devicePath), this));
    } else {
        for (const auto& line : storage::DescribeCardIdentity(*identity)) {
            const QString value = QString::fromStdString(line.value);
            if (line.hint) {
                // Hints are collected first, since their box goes below the form; the line's label
                // is not kept.
                m_hints << value;
            } else {
                // valueOf adds the same colon when it compares, so the two places must change
                // together.
                m_facts->addRow(QString::fromStdString(line.label) + QLatin1Char(':'),
                                selectableLabel(value, this));
            }
        }
    }
    if (!m_hints.isEmpty()) {
        auto* box = new QGroupBox(QStringLiteral("Hints (worth a look, not a verdict)"), this);
        auto* list = new QVBoxLayout(box);
        for (const QString& hint : m_hints) {
            list->addWidget(selectableLabel(hint, box));
        }
        outer->addWidget(box);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so the button box reports it through rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
}

// Compares the text of each row's label with the wanted label plus a colon: "Serial" would match a
// row that shows "Serial:". The first match wins.
QString CardDetailsDialog::valueOf(const QString& label) const {
    for (int row = 0; row < m_facts->rowCount(); ++row) {
        auto* name = m_facts->itemAt(row, QFormLayout::LabelRole);
        auto* value = m_facts->itemAt(row, QFormLayout::FieldRole);
        if (name == nullptr || value == nullptr) {
            continue;
        }
        const auto* nameLabel = qobject_cast<QLabel*>(name->widget());
        const auto* valueLabel = qobject_cast<QLabel*>(value->widget());
        if (nameLabel != nullptr && valueLabel != nullptr &&
            nameLabel->text() == label + QLatin1Char(':')) {
            return valueLabel->text();
        }
    }
    return {};
}

QStringList CardDetailsDialog::hints() const {
    return m_hints;
}

} // namespace quilvorn::gui
