// The options dialog's section for other devices: the addresses allowed to connect, whether
// clients log in, TLS towards clients (with the certificate's fingerprint, for devices that pin
// it) and its legacy switch, and the client accounts. Edits stay in the section until the
// dialog's OK stores them.
//
// User-interface thread only.
#pragma once

#include <QGroupBox>
#include <QString>
#include <vector>

#include "config/GatewaySettings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;

class DevicesSection : public QGroupBox {
    Q_OBJECT

  public:
    explicit DevicesSection(QWidget* parent);

    // Shows `settings`; `certPath` is the certificate whose fingerprint is shown.
    void Fill(const GatewaySettings& settings, const QString& certPath);
    // True when every field holds something that can be saved.
    bool Valid() const;
    // The settings as the section shows them (AllowFrom always set).
    GatewaySettings Settings() const;
    // Its first and last controls, to chain the dialog's tab order through it.
    QWidget* FirstInTabOrder() const;
    QWidget* LastInTabOrder() const;
    // Who may connect, in words for the question before a non-loopback listen address.
    QString WhoMayConnect() const;

    // Account commands; the buttons ask for the values and call these. False when refused
    // (an empty or taken user name, a password that cannot be hashed).
    bool AddAccount(const QString& user, const QString& password, const QString& domain);
    bool SetPassword(int row, const QString& password);
    void SetDomain(int row, const QString& domain);
    void RemoveAccount(int row);

  signals:
    void Changed();

  private:
    void ShowAccounts();
    void AddClicked();
    void PasswordClicked();
    void DomainClicked();
    // The entry domains to choose from, the empty choice ("by sender") first.
    QStringList DomainChoices() const;

    QLineEdit* EditAllowFrom;
    QComboBox* ComboBoxClientAuth;
    QCheckBox* CheckBoxClientAuthPlain;
    QComboBox* ComboBoxClientTls;
    QLineEdit* EditClientTlsPort;
    QCheckBox* CheckBoxClientTlsLegacy;
    QLabel* LabelFingerprint;
    QTableWidget* GridClients;
    GatewaySettings Shown; // the keys this section does not edit, and the accounts
};
