#pragma once
#include <QDialog>

namespace corvane {

// The About box: icon, name and version, a notice, and "确定".
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget *parent);
};

}  // namespace corvane
