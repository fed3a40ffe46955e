#pragma once
// Answers the modal boxes that the window opens, and records what they said.
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

// Readable QStrings in test failures.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace testsupport {

struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
};

class ModalAnswerer : public QObject {
public:
    ModalAnswerer();

    std::vector<SeenBox> boxes;                // message boxes, in order, each answered OK
    std::deque<std::optional<QString>> files;  // answers for file dialogs; empty or nullopt: cancel
    int aboutBoxes = 0;
    QStringList menus;  // each popup menu's items, joined by '|'
    QString menuKeys;   // one key pressed in each popup menu, in order
    // Called with each modal widget before it is answered.
    std::function<void(QWidget *)> onModal;

    QStringList texts() const;

private:
    void answer();
    QTimer timer_;
};

}  // namespace testsupport
