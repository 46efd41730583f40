#include "velmora/runtime/QtMainExecutor.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace velmora::runtime {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() {
    // The context must die in its own thread: deleting it there also drops the
    // queued jobs. From elsewhere (the last owner was a worker thread) the
    // deletion is itself queued to the main thread.
    if (QThread::currentThread() == context_->thread())
        delete context_;
    else
        context_->deleteLater();
}

void QtMainExecutor::post(std::function<void()> job) {
    QMetaObject::invokeMethod(
        context_, [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

}  // namespace velmora::runtime
