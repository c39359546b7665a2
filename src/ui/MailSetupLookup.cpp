/*
 * Finds mail-submission settings for an address by running several sources at once and ranking
 * their answers by a fixed order, not by arrival. Start resets one pending slot per network source
 * and launches HTTPS fetches, an MX lookup (which may start one more fetch) and two SRV lookups.
 * Each callback records its outcome through Settle, and Evaluate finishes once every slot ahead of
 * the first found one has failed. A generation counter, bumped by Cancel and by each Start, makes
 * callbacks of an earlier lookup drop their answers. running_ turns later settles into no-ops once
 * Finished was emitted.
 */
#include "MailSetupLookup.h"

#include <QDnsLookup>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "AutoconfigDocument.h"
#include "Limits.h"
#include "ProviderTable.h"

namespace {

const char* const kProviderDatabase = "https://autoconfig.thunderbird.net/v1.1/";

// The sources that ask the network, in the order their answers count.
enum Slots : std::size_t {
    kAutoconfigHost,
    kWellKnown,
    kDatabase,
    kTableByMx,
    kDatabaseByMx,
    kSubmissions,
    kSubmission,
    kSlotCount
};

bool IsHostName(const QString& name) {
    // Letters, digits and hyphens in dot-separated labels, none of them empty, so a trailing dot
    // or an empty name fails; 253 characters at most.
    static const QRegularExpression kHostName(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*$"));
    return name.size() <= 253 && kHostName.match(name).hasMatch();
}

// The registered domain of a host name, roughly: its last two labels, or three under a
// country's second-level domain such as co.uk or ne.jp.
QString BaseDomain(QString host) {
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    const QStringList labels = host.toLower().split(QLatin1Char('.'));
    if (labels.size() < 2) {
        return host;
    }
    static const QStringList kSecondLevel{
        QStringLiteral("co"), QStringLiteral("com"), QStringLiteral("net"), QStringLiteral("org"),
        QStringLiteral("ne"), QStringLiteral("or"),  QStringLiteral("ac"),  QStringLiteral("gov")};
    // Example: mx1.example.co.uk. loses its dot and splits into four labels. It ends in a
    // two-letter label preceded by co, so it gives example.co.uk; mx.mail.example.com gives
    // example.com.
    const bool country = labels.last().size() == 2 && labels.size() >= 3 &&
                         kSecondLevel.contains(labels[labels.size() - 2]);
    return labels.mid(labels.size() - (country ? 3 : 2)).join(QLatin1Char('.'));
}

} // namespace

MailSetupLookup::MailSetupLookup(QObject* parent)
    : QObject(parent), network_(new QNetworkAccessManager(this)) {
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

MailSetupLookup::~MailSetupLookup() = default;

QString MailSetupLookup::DomainOf(const QString& address) {
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString domain = address.mid(at + 1).trimmed().toLower();
    return at > 0 && IsHostName(domain) && domain.contains(QLatin1Char('.')) ? domain : QString();
}

bool MailSetupLookup::Start(const QString& address) {
    // Cancelling first means any answer still in flight from a previous Start carries an old
    // generation and is ignored.
    Cancel();
    domain_ = DomainOf(address);
    if (domain_.isEmpty()) {
        return false;
    }
    address_ = address.trimmed();
    running_ = true;
    slots_.assign(kSlotCount, Slot{});
    const unsigned generation = generation_;
    if (const auto setup = TableSetupForDomain(domain_, address_)) {
        // The table needs no network; the answer still arrives from the event loop, as the
        // others do.
        QTimer::singleShot(0, this, [this, generation, setup = *setup] {
            if (generation == generation_) {
                running_ = false;
                emit Finished(true, setup);
            }
        });
        return true;
    }
    QUrl hostUrl(QStringLiteral("https://autoconfig.%1/mail/config-v1.1.xml").arg(domain_));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("emailaddress"),
                       QString::fromLatin1(QUrl::toPercentEncoding(address_)));
    hostUrl.setQuery(query);
    Fetch(kAutoconfigHost, hostUrl, SetupSource::ProviderDocument);
    Fetch(
        kWellKnown,
        QUrl(QStringLiteral("https://%1/.well-known/autoconfig/mail/config-v1.1.xml").arg(domain_)),
        SetupSource::ProviderDocument);
    Fetch(kDatabase, QUrl(QString::fromLatin1(kProviderDatabase) + domain_),
          SetupSource::ProviderDatabase);
    LookUpMx();
    LookUpSrv(kSubmissions, QStringLiteral("_submissions._tcp."), SecurityTls);
    LookUpSrv(kSubmission, QStringLiteral("_submission._tcp."), SecurityStartTls);
    return true;
}

void MailSetupLookup::Cancel() {
    ++generation_;
    running_ = false;
}

void MailSetupLookup::Fetch(std::size_t slot, const QUrl& url, SetupSource source) {
    QNetworkRequest request(url);
    request.setTransferTimeout(limits::kSetupSourceMillis);
    request.setMaximumRedirectsAllowed(5);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (const QString testCa = qEnvironmentVariable("VELLOMIR_TEST_CA_FILE"); !testCa.isEmpty()) {
        tls.addCaCertificates(testCa);
    }
    request.setSslConfiguration(tls);
    QNetworkReply* reply = network_->get(request);
    const unsigned generation = generation_;
    // The whole exchange is bounded, not only the pauses between its bytes.
    QTimer::singleShot(limits::kSetupSourceMillis, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // Stops a document that grows past the size limit; the read below is bounded by the same
        // limit.
        if (received > limits::kSetupDocumentMax) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, slot, source, generation] {
        reply->deleteLater();
        if (generation != generation_) {
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A redirect may not leave https either (the policy above refuses that already).
        if (reply->error() != QNetworkReply::NoError || status != 200 ||
            reply->url().scheme() != QLatin1String("https")) {
            Settle(slot, State::Failed);
            return;
        }
        auto setup = ParseAutoconfig(reply->read(limits::kSetupDocumentMax), address_);
        if (!setup) {
            Settle(slot, State::Failed);
            return;
        }
        setup->source = source;
        // The request URL without its query, so the mail address put there does not end up in the
        // source text.
        setup->where = reply->request().url().toString(QUrl::RemoveQuery);
        setup->domain = domain_;
        Settle(slot, State::Found, *setup);
    });
}

void MailSetupLookup::LookUpMx() {
    auto* lookup = new QDnsLookup(QDnsLookup::MX, domain_, this);
    const unsigned generation = generation_;
    QTimer::singleShot(limits::kSetupSourceMillis, lookup, &QDnsLookup::abort);
    connect(lookup, &QDnsLookup::finished, this, [this, lookup, generation] {
        lookup->deleteLater();
        if (generation != generation_) {
            return;
        }
        QString exchange;
        // Starts above the largest 16-bit preference so the first usable record is taken. The
        // lowest preference then wins, the earlier record on a tie, and names that are not host
        // names are skipped.
        int preference = 65536;
        for (const QDnsMailExchangeRecord& record : lookup->mailExchangeRecords()) {
            QString name = record.exchange().toLower();
            if (name.endsWith(QLatin1Char('.'))) {
                name.chop(1);
            }
            if (record.preference() < preference && IsHostName(name)) {
                exchange = name;
                preference = record.preference();
            }
        }
        // Without a usable exchanger both MX-based slots fail together, so neither is left
        // pending.
        if (lookup->error() != QDnsLookup::NoError || exchange.isEmpty()) {
            Settle(kTableByMx, State::Failed);
            Settle(kDatabaseByMx, State::Failed);
            return;
        }
        if (const auto setup = TableSetupForMx(exchange, domain_, address_)) {
            Settle(kTableByMx, State::Found, *setup);
        } else {
            Settle(kTableByMx, State::Failed);
        }
        const QString base = BaseDomain(exchange);
        // Example: example.com with exchanger mx.example.com, or mail.example.com with the same
        // exchanger, has a base equal to the domain or its base, so no second database request is
        // made.
        if (base == domain_ || base == BaseDomain(domain_)) {
            Settle(kDatabaseByMx, State::Failed); // the domain's own servers: asked already
        } else {
            Fetch(kDatabaseByMx, QUrl(QString::fromLatin1(kProviderDatabase) + base),
                  SetupSource::ProviderDatabaseMx);
        }
    });
    lookup->lookup();
}

void MailSetupLookup::LookUpSrv(std::size_t slot, const QString& service, int security) {
    auto* lookup = new QDnsLookup(QDnsLookup::SRV, service + domain_, this);
    const unsigned generation = generation_;
    QTimer::singleShot(limits::kSetupSourceMillis, lookup, &QDnsLookup::abort);
    connect(lookup, &QDnsLookup::finished, this, [this, lookup, generation, slot, security] {
        lookup->deleteLater();
        if (generation != generation_) {
            return;
        }
        // Qt orders the records by priority and weight; "." says there is no such service.
        const auto records = lookup->serviceRecords();
        // The order of the tests matters: an empty record list leaves target empty, IsHostName
        // fails, and records.front() below is not reached.
        QString target = records.isEmpty() ? QString() : records.front().target();
        if (target.endsWith(QLatin1Char('.'))) {
            target.chop(1);
        }
        if (lookup->error() != QDnsLookup::NoError || !IsHostName(target) ||
            records.front().port() == 0) {
            Settle(slot, State::Failed);
            return;
        }
        MailSetup setup;
        setup.source = SetupSource::SrvRecord;
        setup.where = lookup->name();
        setup.domain = domain_;
        setup.user = address_;
        setup.server = target.toLower();
        setup.port = records.front().port();
        setup.security = security;
        setup.method = MethodAuto;
        // Example: for example.com, smtp.example.com needs no confirmation, while a target in
        // another domain does.
        setup.confirmServer =
            setup.server != domain_ && !setup.server.endsWith(QLatin1Char('.') + domain_);
        Settle(slot, State::Found, setup);
    });
    lookup->lookup();
}

void MailSetupLookup::Settle(std::size_t slot, State state, const MailSetup& setup) {
    // Only the first outcome per slot counts, and nothing counts after Finished or Cancel cleared
    // running_.
    if (!running_ || slot >= slots_.size() || slots_[slot].state != State::Pending) {
        return;
    }
    slots_[slot].state = state;
    slots_[slot].setup = setup;
    Evaluate();
}

void MailSetupLookup::Evaluate() {
    // Example: host autoconfig failed, well-known still pending, database found, so Evaluate
    // waits. When well-known then fails, the database answer is emitted. If every slot failed,
    // Finished carries found false.
    for (const Slot& slot : slots_) {
        if (slot.state == State::Pending) {
            return; // an earlier source may still answer
        }
        if (slot.state == State::Found) {
            running_ = false;
            emit Finished(true, slot.setup);
            return;
        }
    }
    running_ = false;
    emit Finished(false, MailSetup{});
}
