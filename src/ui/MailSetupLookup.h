// The set-up from a mail address: asks, in this order, the program's provider table, the
// provider's autoconfig document (https://autoconfig.<domain>/mail/config-v1.1.xml, then
// https://<domain>/.well-known/autoconfig/mail/config-v1.1.xml), the mail programs' public
// provider database, the table and the database again by the domain's mail exchanger (MX), and
// the DNS SRV records _submissions._tcp and _submission._tcp. The network sources run at once,
// each bounded in time (limits::kSetupSourceMillis); the first source in that order that has an
// answer wins. Documents come over https only, certificates checked.
//
// Test-only: VELLOMIR_TEST_CA_FILE names a PEM file of certificates trusted for the documents
// besides the system's; the tests serve them from a private CA. Nothing else reads it.
//
// User-interface thread (or any thread with an event loop); everything is asynchronous, nothing
// blocks the caller.
#pragma once

#include <vector>

#include <QObject>
#include <QString>

#include "MailSetup.h"

class QNetworkAccessManager;
class QUrl;

class MailSetupLookup : public QObject {
    Q_OBJECT

  public:
    explicit MailSetupLookup(QObject* parent = nullptr);
    ~MailSetupLookup() override;

    // The mail domain of `address` ("user@domain"), lower case; empty when it has none that a
    // lookup could use.
    static QString DomainOf(const QString& address);

    // Starts a lookup; one still running is dropped. False, nothing started, when the address
    // has no usable domain.
    bool Start(const QString& address);
    void Cancel();
    bool Running() const { return running_; }

  signals:
    // The best set-up found, or found false when no source had one.
    void Finished(bool found, const MailSetup& setup);

  private:
    enum class State { Pending, Failed, Found };
    struct Slot {
        State state = State::Pending;
        MailSetup setup;
    };

    void Fetch(std::size_t slot, const QUrl& url, SetupSource source);
    void LookUpMx();
    void LookUpSrv(std::size_t slot, const QString& service, int security);
    void Settle(std::size_t slot, State state, const MailSetup& setup = {});
    // Finishes as soon as every source before the best answer has given up.
    void Evaluate();

    QNetworkAccessManager* network_;
    std::vector<Slot> slots_;
    QString address_;
    QString domain_;
    unsigned generation_ = 0; // answers of an earlier lookup are dropped
    bool running_ = false;
};
