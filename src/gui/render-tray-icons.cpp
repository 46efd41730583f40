// Writes the tray's symbolic theme icons at build time:
//   velmora-render-tray-icons OUTDIR  ->  OUTDIR/velmora-tray-<state>-symbolic.svg
// They are the shapes the running program draws its fallback pixmaps from, so
// the two cannot drift apart.
#include "velmora/gui/MenuBarIcon.h"

#include <QDir>
#include <QSaveFile>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-render-tray-icons OUTDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "velmora-render-tray-icons: cannot create %s\n", argv[1]);
        return 1;
    }
    for (auto state :
         {core::MenuBarWatchState::stopped, core::MenuBarWatchState::waiting, core::MenuBarWatchState::receiving}) {
        const QString path = out.filePath(gui::MenuBarIcon::themeName(state) + QStringLiteral(".svg"));
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(gui::MenuBarIcon::symbolicSvg(state)) < 0 ||
            !file.commit()) {
            std::fprintf(stderr, "velmora-render-tray-icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
