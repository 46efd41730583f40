// Helpers shared by the GUI tests: pinned interface language, QR decoding
// with zbarimg, and a model on the simulated audio system with its services
// doubled.
#pragma once

#include "velmora/core/AppLocale.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (const QString& text : list) *os << " \"" << text.toStdString() << '"';
    *os << " }";
}

namespace velmora::gui::test {

// Pins the interface language for a scope.
class Texts {
public:
    explicit Texts(std::vector<std::string> languages) {
        core::AppLocale::overridePreferredLanguages(std::move(languages));
    }
    ~Texts() { core::AppLocale::overridePreferredLanguages(std::nullopt); }
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
};
struct EnglishTexts : Texts {
    EnglishTexts() : Texts({"en-US"}) {}
};
struct ChineseTexts : Texts {
    ChineseTexts() : Texts({"zh-Hans-CN"}) {}
};

// A hicolor icon theme in `iconsDir` (an icon theme search path, such as
// <one of XDG_DATA_DIRS>/icons) holding `icons` (name -> SVG) where the
// package installs the tray's symbolic icons. False when a file could not be
// written.
inline bool writeSymbolicIconTheme(const QString& iconsDir, const QMap<QString, QByteArray>& icons) {
    const QDir theme(iconsDir + QStringLiteral("/hicolor"));
    if (!theme.mkpath(QStringLiteral("symbolic/apps"))) return false;
    QFile index(theme.filePath(QStringLiteral("index.theme")));
    if (!index.open(QIODevice::WriteOnly)) return false;
    index.write(
        "[Icon Theme]\nName=Hicolor\nComment=Fallback icon theme\nHidden=true\nDirectories=symbolic/apps\n\n"
        "[symbolic/apps]\nMinSize=8\nSize=16\nMaxSize=512\nContext=Applications\nType=Scalable\n");
    index.close();
    for (auto it = icons.begin(); it != icons.end(); ++it) {
        QFile file(theme.filePath(QStringLiteral("symbolic/apps/") + it.key() + QStringLiteral(".svg")));
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size()) return false;
    }
    return true;
}

// `image` on white with `modules` pixels of margin on every side.
inline QImage withQuietZone(const QImage& image, int margin) {
    QImage out(image.width() + 2 * margin, image.height() + 2 * margin, QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.drawImage(margin, margin, image);
    painter.end();
    // zbar wants a few pixels per module.
    return out.scaled(out.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation);
}

// The text of the one QR code in `image`, through zbarimg; empty when none.
inline std::string decodeQr(const QImage& image) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    if (!image.save(path)) return {};
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(30000)) return {};
    std::string text = zbar.readAllStandardOutput().toStdString();
    // --raw ends the symbol with one newline of its own.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace velmora::gui::test
