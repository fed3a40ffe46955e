#pragma once
#include <QApplication>

namespace corvane {

// The application: runs the main window once, and reports a failure that
// escapes any handler in a stop box, then goes on.
class CcorvaneApp : public QApplication {
    Q_OBJECT
public:
    CcorvaneApp(int &argc, char **argv);
    // Runs the main window modally; returns when it has ended.
    int InitInstance();
    bool notify(QObject *receiver, QEvent *event) override;
};

}  // namespace corvane
