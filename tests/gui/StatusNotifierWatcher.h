// The StatusNotifierWatcher a panel would run, for tests of the tray item over
// D-Bus: it records which items register and says a host is present, so
// QSystemTrayIcon publishes its item. It may answer on a thread of its own;
// the registered list is guarded for that.
#pragma once

#include <QDBusContext>
#include <QDBusMessage>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

namespace velmora::gui::test {

class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList items() const {
        QMutexLocker lock(&mutex_);
        return items_;
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QString lastService() const {
        QMutexLocker lock(&mutex_);
        return items_.isEmpty() ? QString() : items_.last();
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        // An item may register by object path; its bus name is then the caller's.
        const QString name = service.startsWith(QLatin1Char('/')) ? message().service() : service;
        QMutexLocker lock(&mutex_);
        items_ << name;
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex mutex_;
    QStringList items_;
};

}  // namespace velmora::gui::test
