// Writes the application icon as hicolor PNGs at build time:
//   velmora-render-icons OUTDIR  ->  OUTDIR/<N>x<N>/apps/velmora.png
// The launcher icon is the same drawing the running program gives its window,
// so the menu and the window agree.
#include "velmora/gui/MenuBarIcon.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-render-icons OUTDIR\n");
        return 2;
    }
    // No display is needed; the build may run without one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Launcher icons sit on unknown backgrounds; a dark ink reads on the
    // common light and mid-grey launchers.
    const QIcon icon = velmora::gui::MenuBarIcon::applicationIcon(QColor(0x20, 0x20, 0x20));
    for (int size : {16, 22, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        if (!out.mkpath(dir)) {
            std::fprintf(stderr, "velmora-render-icons: cannot create %s\n", qPrintable(out.filePath(dir)));
            return 1;
        }
        const QString file = out.filePath(dir + QStringLiteral("/velmora.png"));
        if (!icon.pixmap(size, size).save(file, "PNG")) {
            std::fprintf(stderr, "velmora-render-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
