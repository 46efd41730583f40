/*
 * Turns the model's change notifications into a queued changed() signal, with pending_ folding a
 * burst of notifications into one emission.
 */
#include "velmora/gui/ModelWatcher.h"

#include <QMetaObject>
#include <QPointer>

namespace velmora::gui {

ModelWatcher::ModelWatcher(std::shared_ptr<model::ReceiverModel> model, QObject* parent)
    : QObject(parent),
      model_(std::move(model)) {
    QPointer<ModelWatcher> self(this);
    token_ = model_->observe([self](model::ModelProperty) {
        if (!self || self->pending_) return;
        self->pending_ = true;
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self) return;
                // Cleared before the emit, so a change made by a connected slot queues another
                // signal.
                self->pending_ = false;
                emit self->changed();
            },
            Qt::QueuedConnection);
    });
}

ModelWatcher::~ModelWatcher() = default;

}  // namespace velmora::gui
