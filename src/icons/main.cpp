// Writes the programs' icon files for the hicolor theme into the folder given: each window's own
// picture at 16, 32 and 48 pixels, and its scalable version.

#include "trend/Icon.h"
#include "window/Icon.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <iostream>

namespace {

// One program's icon: its hicolor name, a painter that draws it at a given pixel size, and a
// source of the SVG text for the scalable version.
struct ProgramIcon {
    const char* name;
    std::function<QImage(int)> image;
    std::function<QString()> svg;
};

// Writes the PNG at each fixed size into SIZExSIZE/apps, then the SVG into scalable/apps, under
// `theme`; the first failure is reported on standard error and stops the rest.
bool write(const QDir& theme, const ProgramIcon& icon) {
    const QString name = QString::fromLatin1(icon.name);
    for (int size : {16, 32, 48}) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (!theme.mkpath(folder) ||
            !icon.image(size).save(theme.filePath(folder + "/" + name + ".png"), "PNG")) {
            std::cerr << "vord-icons: cannot write the " << size << " pixel icon of " << icon.name
                      << "\n";
            return false;
        }
    }
    QFile svg(theme.filePath(QStringLiteral("scalable/apps/") + name + ".svg"));
    if (!theme.mkpath(QStringLiteral("scalable/apps")) || !svg.open(QIODevice::WriteOnly) ||
        svg.write(icon.svg().toUtf8()) < 0) {
        std::cerr << "vord-icons: cannot write the scalable icon of " << icon.name << "\n";
        return false;
    }
    return true;
}

} // namespace

// Exits 2 for a wrong argument count, 1 when an icon fails (icons before it stay written), 0 when
// every icon is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vord-icons FOLDER\n";
        return 2;
    }
    const QDir theme(QString::fromLocal8Bit(argv[1]));
    const ProgramIcon icons[] = {
        {"vord", window::starImage, window::starSvg},
        {"vord-trend", trend::traceImage, trend::traceSvg},
    };
    for (const ProgramIcon& icon : icons)
        if (!write(theme, icon))
            return 1;
    return 0;
}
