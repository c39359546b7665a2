/*
 * Drains the engine's event queue on the user-interface thread. It is woken by a socket notifier
 * on the queue's descriptor or, when there is none, by a polling timer. A SecretWanted event goes
 * to secretWanted_ through its own throttle. All other events are recorded in the tray status, and
 * failures are shown through the other throttle. statusChanged_ runs when the drain reports a
 * change.
 */
#include "SessionReports.h"

#include <QSocketNotifier>
#include <QTimer>

#include "Limits.h"
#include "server/EngineStart.h"
#include "server/Server.h"

SessionReports::SessionReports(QObject* parent, std::function<void(const EngineEvent&)> showFailure,
                               std::function<void()> statusChanged,
                               std::function<void(const ProxyData&)> tokenStored,
                               std::function<void(const EngineEvent&)> secretWanted)
    : QObject(parent), showFailure_(std::move(showFailure)),
      statusChanged_(std::move(statusChanged)), tokenStored_(std::move(tokenStored)),
      secretWanted_(std::move(secretWanted)),
      throttle_(std::chrono::seconds(limits::kNotifyPeriodSeconds)),
      secretRetry_(std::chrono::seconds(limits::kSecretRetrySeconds)) {
    // A negative descriptor means the queue offers none; the timer then polls every kPollMillis
    // instead.
    const int fd = engineServices().events.wakeFd();
    if (fd >= 0) {
        notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &SessionReports::TakeEvents);
    } else {
        poll_ = new QTimer(this);
        connect(poll_, &QTimer::timeout, this, &SessionReports::TakeEvents);
        poll_->start(limits::kPollMillis);
    }
}

void SessionReports::TakeEvents() {
    const auto report = [this](const EngineEvent& event) {
        if (event.kind == EngineEvent::Kind::SecretWanted) {
            // Throttle keys join domain, server and user with newlines, so each entry is limited
            // on its own. secretWanted_ defaults to empty and is checked before use.
            if (secretWanted_ &&
                secretRetry_.Allow(event.domain + '\n' + event.server + '\n' + event.user,
                                   NotifyThrottle::Clock::now())) {
                secretWanted_(event);
            }
            // SecretWanted events never reach the tray status.
            return;
        }
        status_.Record(event);
        if (event.kind == EngineEvent::Kind::SessionFailed &&
            throttle_.Allow(event.domain + '\n' + event.server + '\n' + event.user,
                            NotifyThrottle::Clock::now())) {
            showFailure_(event);
        }
    };
    // tokenStored_ is handed to the engine's drain as its handler for rotated tokens.
    if (engineTakeEvents(report, tokenStored_)) {
        statusChanged_();
    }
}
