// Browser sign-in for an XOAUTH2 entry: the OAuth 2.0 authorization code flow with PKCE (S256)
// for a native application. The browser is sent to the authorization page through a private
// forwarding page, so the page's address stays off every command line. A listener on a free
// loopback port takes the one redirect of the user's own browser (connections of other local
// users are refused), checks its `state` and `iss`, answers with a short page, and the code is
// exchanged for the tokens at the entry's token endpoint on a worker thread. An ID token that
// names another account than the entry's user ends the sign-in. What the program keeps is the
// refresh token.
//
// User-interface thread only. Cancel (or destroying the object) stops listening and drops the
// outcome of an exchange still under way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "WorkerLink.h"
#include "config/Proxydata.h"

class QTcpServer;
class QTcpSocket;

class OAuthSignIn : public QObject {
    Q_OBJECT

  public:
    explicit OAuthSignIn(QObject* parent = nullptr);
    ~OAuthSignIn() override;

    // Starts a sign-in with the entry's endpoints, client, scope and user: listens, and opens
    // the authorization page in the user's browser (with `openBrowser`; else the caller shows
    // AuthorizationAddress). False, with the reason, when it cannot. A browser that cannot be
    // started leaves the sign-in waiting with BrowserFailed set.
    bool Start(const ProxyData& entry, QString& why, bool openBrowser = true);
    // The authorization page of the sign-in under way.
    QUrl AuthorizationAddress() const { return authorizationUrl_; }
    // True while a sign-in waits for a browser the program could not start: the caller shows
    // AuthorizationAddress for the user to copy.
    bool BrowserFailed() const { return browserFailed_; }
    // The redirect as the browser's address bar shows it, pasted by the user (a browser on
    // another machine cannot reach this one's loopback): taken as if it had arrived on the
    // listener. False when it is not this sign-in's redirect; the wait then goes on.
    bool TakePastedRedirect(const QString& text);
    void Cancel();
    bool Running() const;

    // The authorization page's address for a sign-in (what is opened in the browser).
    static QUrl AuthorizationUrl(const ProxyData& entry, const QString& redirectUri,
                                 const QString& state, const QString& codeChallenge);

  signals:
    // A step of a sign-in under way, in words for the user.
    void Progress(const QString& text);
    // The end of a sign-in: with ok, the refresh token to keep; else why it failed.
    void Finished(bool ok, const QString& message, const std::string& refreshToken);

  private:
    using Link = WorkerLink<OAuthSignIn>;

    void TakeConnections(QTcpServer* listener);
    void ReadRequest(QTcpSocket* socket);
    // Answers one request; the redirect of this sign-in ends the waiting.
    // Answers one request; the redirect of this sign-in ends the waiting. `socket` is null for a
    // pasted redirect. True when it was this sign-in's redirect.
    bool HandleRedirect(QTcpSocket* socket, const QByteArray& target);
    void Exchange(const std::string& code);
    void StopListening();
    void End(bool ok, const QString& message, const std::string& refreshToken = {});

    ProxyData entry_;
    std::string verifier_;
    QString state_;
    QString redirectUri_;
    QString issuerHost_; // the authorization page's host, which an `iss` must name
    QString page_;       // the forwarding page while the browser may still read it
    QUrl authorizationUrl_;
    bool browserFailed_ = false;
    std::vector<QTcpServer*> listeners_;
    QTimer deadline_;
    std::shared_ptr<Link> exchange_; // while the code exchange runs
};
