// Turns the model's synchronous change notifications into one Qt signal per
// turn of the event loop. Views redraw from `changed()`, so they never run
// inside the model's own assignment and read its values at delivery time.
#pragma once

#include "velmora/model/ReceiverModel.h"

#include <QObject>
#include <memory>

namespace velmora::gui {

class ModelWatcher : public QObject {
    Q_OBJECT
public:
    explicit ModelWatcher(std::shared_ptr<model::ReceiverModel> model, QObject* parent = nullptr);
    ~ModelWatcher() override;

    const std::shared_ptr<model::ReceiverModel>& model() const { return model_; }

signals:
    // Queued: at least one property was assigned since the last emission.
    void changed();

private:
    std::shared_ptr<model::ReceiverModel> model_;
    model::ObservationToken token_;
    bool pending_ = false;
};

}  // namespace velmora::gui
