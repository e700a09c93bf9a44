// Writes the program's icon files for the hicolor theme into the folder given: the window's own
// pictures at 16, 32 and 48 pixels, and their scalable version.

#include "window/Icon.h"

#include <QDir>
#include <QFile>

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vord-icons FOLDER\n";
        return 2;
    }
    const QDir theme(QString::fromLocal8Bit(argv[1]));
    for (int size : {16, 32, 48}) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (!theme.mkpath(folder) ||
            !window::starImage(size).save(theme.filePath(folder + "/vord.png"), "PNG")) {
            std::cerr << "vord-icons: cannot write the " << size << " pixel icon\n";
            return 1;
        }
    }
    QFile svg(theme.filePath(QStringLiteral("scalable/apps/vord.svg")));
    if (!theme.mkpath(QStringLiteral("scalable/apps")) || !svg.open(QIODevice::WriteOnly) ||
        svg.write(window::starSvg().toUtf8()) < 0) {
        std::cerr << "vord-icons: cannot write the scalable icon\n";
        return 1;
    }
    return 0;
}
