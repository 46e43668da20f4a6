#pragma once

#include "storage/card_identity.h"

#include <QDialog>
#include <optional>

class QFormLayout;
class QLabel;

namespace quilvorn::gui {

// Card Details: who the chosen drive and its card are, as the system tells it without opening
// the device. Hints stand apart from the facts, as things worth a look, never as a verdict.
class CardDetailsDialog : public QDialog {
    Q_OBJECT
public:
    // identity: none when the system lists no drive for devicePath.
    CardDetailsDialog(const QString& devicePath,
                      const std::optional<storage::CardIdentity>& identity,
                      QWidget* parent = nullptr);

    // The value shown beside a label, or an empty text; hints are not among them.
    [[nodiscard]] QString valueOf(const QString& label) const;
    [[nodiscard]] QStringList hints() const;

private:
    QFormLayout* m_facts = nullptr;
    QStringList m_hints;
};

} // namespace quilvorn::gui
