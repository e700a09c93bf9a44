// The references for start-up: a Qt window of VORD's size holding as many plain children as VORD
// has controls and nothing else, or (with "labels") as many labels with a short caption each,
// which is what drawing any text at all costs.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstdlib>
#include <cstring>

// Arguments: the number of children, then "labels" for captioned ones.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    const int children = argc > 1 ? std::atoi(argv[1]) : 0;
    const bool labels = argc > 2 && std::strcmp(argv[2], "labels") == 0;
    for (int k = 0; k < children; ++k) {
        QWidget* child = labels ? new QLabel(QStringLiteral("AD%1:").arg(k % 12), &window)
                                : new QWidget(&window);
        child->setGeometry(8 + 3 * (k % 16), 8 + 6 * (k / 16), 49, 21);
    }
    window.setFixedSize(314, 603);
    window.show();
    return QApplication::exec();
}
