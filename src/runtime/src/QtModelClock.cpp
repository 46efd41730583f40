#include "velmora/runtime/QtModelClock.h"

#include <QTimer>
#include <memory>

namespace velmora::runtime {

namespace {

class QtModelTimer final : public model::ModelTimer {
public:
    QtModelTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fire)
        : timer_(new QTimer),
          fire_(std::make_shared<std::function<void()>>(std::move(fire))) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeats);
        timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // The owner may invalidate or destroy this timer from inside fire:
            // the QTimer is then deleted once its signal has returned.
            // The call keeps its own reference to the function, which the
            // destruction would otherwise free while it runs.
            auto fire = fire_;
            auto alive = alive_;
            firing_ = true;
            (*fire)();
            if (*alive) firing_ = false;
        });
        timer_->start();
    }

    ~QtModelTimer() override {
        *alive_ = false;
        timer_->stop();
        if (firing_)
            timer_->deleteLater();
        else
            delete timer_;
    }

    void invalidate() override { timer_->stop(); }

private:
    QTimer* timer_;
    std::shared_ptr<std::function<void()>> fire_;
    bool firing_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

model::ModelClock::TimePoint QtModelClock::now() { return std::chrono::system_clock::now(); }

std::unique_ptr<model::ModelTimer> QtModelClock::schedule(std::chrono::nanoseconds interval, bool repeats,
                                                          std::function<void()> fire) {
    return std::make_unique<QtModelTimer>(interval, repeats, std::move(fire));
}

}  // namespace velmora::runtime
