/*
 * Builds the settings section for other devices: which addresses may connect, whether clients must
 * log in, the TLS offered to them, and the client accounts. Fill copies a GatewaySettings into
 * Shown and the widgets; the account buttons edit Shown.Clients directly through AddAccount,
 * SetPassword, SetDomain and RemoveAccount, each redrawing the table with ShowAccounts. Settings
 * lays the widget values over Shown, so fields this section does not show pass through unchanged.
 * Valid checks the fields Settings reads, and Changed tells the owner of each edit.
 */
#include "DevicesSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <functional>
#include <optional>

#include "FieldRules.h"
#include "Limits.h"
#include "common/Wipe.h"
#include "config/Proxydata.h"
#include "server/AllowFrom.h"
#include "server/ClientLogin.h"
#include "server/ClientTlsContext.h"

namespace {

// Label for an account without its own entry: it stands for an empty Domain both in the table and
// in the chooser.
const char* const kBySender = "（送信者で選択）";

QString DomainText(const std::string& domain) {
    return domain.empty() ? QString::fromUtf8(kBySender) : QString::fromStdString(domain);
}

} // namespace

DevicesSection::DevicesSection(QWidget* parent)
    : QGroupBox(QStringLiteral(" 他のデバイス "), parent) {
    setObjectName(QStringLiteral("GroupBoxDevices"));
    EditAllowFrom = new QLineEdit(this);
    EditAllowFrom->setObjectName(QStringLiteral("EditAllowFrom"));
    EditAllowFrom->setToolTip(QStringLiteral(
        "このコンピューター（127.0.0.1、::1）は常に許可されます。例: 192.168.1.0/24, fd00::/8"));
    // The item order must follow the ClientAuth values, since Fill and Settings use the index as
    // the value directly.
    ComboBoxClientAuth = new QComboBox(this);
    ComboBoxClientAuth->setObjectName(QStringLiteral("ComboBoxClientAuth"));
    ComboBoxClientAuth->addItems({QStringLiteral("なし"), QStringLiteral("他のマシンは必須"),
                                  QStringLiteral("すべてのクライアントに必須")});
    CheckBoxClientAuthPlain = new QCheckBox(QStringLiteral("TLS なしのログインを許可"), this);
    CheckBoxClientAuthPlain->setObjectName(QStringLiteral("CheckBoxClientAuthPlain"));
    CheckBoxClientAuthPlain->setToolTip(
        QStringLiteral("TLS を使えない古い機器向け。パスワードが暗号化されずに流れます"));
    // Likewise the item index is the stored ClientTls mode, so the order must follow those values.
    ComboBoxClientTls = new QComboBox(this);
    ComboBoxClientTls->setObjectName(QStringLiteral("ComboBoxClientTls"));
    ComboBoxClientTls->addItems({QStringLiteral("なし"), QStringLiteral("STARTTLS"),
                                 QStringLiteral("STARTTLS と TLS ポート")});
    EditClientTlsPort = new QLineEdit(this);
    EditClientTlsPort->setObjectName(QStringLiteral("EditClientTlsPort"));
    EditClientTlsPort->setMaximumWidth(60);
    fieldrules::DisableInputMethod(EditClientTlsPort);
    CheckBoxClientTlsLegacy =
        new QCheckBox(QStringLiteral("古い TLS (1.0/1.1) も受け付ける"), this);
    CheckBoxClientTlsLegacy->setObjectName(QStringLiteral("CheckBoxClientTlsLegacy"));
    LabelFingerprint = new QLabel(this);
    LabelFingerprint->setObjectName(QStringLiteral("LabelFingerprint"));
    // Selectable so the fingerprint can be copied and compared on the device.
    LabelFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LabelFingerprint->setWordWrap(true);
    // Two columns, user and entry; rows are rebuilt from Shown.Clients and never edited in place.
    GridClients = new QTableWidget(0, 2, this);
    GridClients->setObjectName(QStringLiteral("GridClients"));
    GridClients->setHorizontalHeaderLabels(
        {QStringLiteral("ユーザー"), QStringLiteral("エントリ")});
    GridClients->horizontalHeader()->setStretchLastSection(true);
    GridClients->verticalHeader()->hide();
    GridClients->setSelectionBehavior(QAbstractItemView::SelectRows);
    GridClients->setSelectionMode(QAbstractItemView::SingleSelection);
    GridClients->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GridClients->setMinimumHeight(90);

    auto* tlsRow = new QHBoxLayout;
    tlsRow->addWidget(ComboBoxClientTls, 1);
    tlsRow->addWidget(new QLabel(QStringLiteral("ポート"), this));
    tlsRow->addWidget(EditClientTlsPort);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("許可するアドレス"), EditAllowFrom);
    form->addRow(QStringLiteral("ログイン"), ComboBoxClientAuth);
    form->addRow(QString(), CheckBoxClientAuthPlain);
    form->addRow(QStringLiteral("TLS"), tlsRow);
    form->addRow(QString(), CheckBoxClientTlsLegacy);
    form->addRow(QString(), LabelFingerprint);
    auto* buttons = new QHBoxLayout;
    // Adds one push button to the bottom row; it captures locals by reference, so it is used only
    // within this constructor. setAutoDefault(false) keeps these buttons from becoming the default
    // button when focused.
    const auto button = [&](const char* name, const char* text, std::function<void()> action) {
        auto* push = new QPushButton(QString::fromUtf8(text), this);
        push->setObjectName(QString::fromUtf8(name));
        push->setAutoDefault(false);
        connect(push, &QPushButton::clicked, this, std::move(action));
        buttons->addWidget(push);
    };
    button("ButtonClientAdd", "追加", [this] { AddClicked(); });
    button("ButtonClientPassword", "パスワード", [this] { PasswordClicked(); });
    button("ButtonClientDomain", "エントリ", [this] { DomainClicked(); });
    // Remove acts on the selected row at once; with no selection currentRow is -1 and
    // RemoveAccount does nothing.
    button("ButtonClientRemove", "削除", [this] { RemoveAccount(GridClients->currentRow()); });
    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(new QLabel(QStringLiteral("クライアントのアカウント"), this));
    column->addWidget(GridClients);
    column->addLayout(buttons);

    for (QLineEdit* edit : {EditAllowFrom, EditClientTlsPort}) {
        connect(edit, &QLineEdit::textChanged, this, &DevicesSection::Changed);
    }
    // The port field applies only to the mode with a TLS port, legacy TLS only when some TLS is
    // on; Fill applies the same rule.
    connect(ComboBoxClientTls, &QComboBox::currentIndexChanged, this, [this](int mode) {
        EditClientTlsPort->setEnabled(mode == ClientTlsStartTlsAndPort);
        CheckBoxClientTlsLegacy->setEnabled(mode != ClientTlsOff);
        emit Changed();
    });
}

void DevicesSection::Fill(const GatewaySettings& settings, const QString& certPath) {
    // Shown keeps the whole settings, including the accounts and the fields not shown here.
    Shown = settings;
    EditAllowFrom->setText(QString::fromStdString(settings.AllowFrom));
    ComboBoxClientAuth->setCurrentIndex(settings.ClientAuth);
    CheckBoxClientAuthPlain->setChecked(settings.ClientAuthPlain == 1);
    ComboBoxClientTls->setCurrentIndex(settings.ClientTls);
    EditClientTlsPort->setText(QString::number(settings.ClientTlsPort));
    EditClientTlsPort->setEnabled(settings.ClientTls == ClientTlsStartTlsAndPort);
    CheckBoxClientTlsLegacy->setChecked(settings.ClientTlsLegacy == 1);
    CheckBoxClientTlsLegacy->setEnabled(settings.ClientTls != ClientTlsOff);
    // An empty fingerprint means there is no certificate yet.
    const std::string fingerprint = certificateFingerprint(certPath.toStdString());
    LabelFingerprint->setText(fingerprint.empty()
                                  ? QStringLiteral("証明書は TLS の初回使用時に作成されます")
                                  : QStringLiteral("証明書 SHA-256: ") +
                                        QString::fromStdString(fingerprint));
    // Also emits Changed, through ShowAccounts.
    ShowAccounts();
}

bool DevicesSection::Valid() const {
    AllowList list;
    std::string error;
    const std::optional<std::int32_t> port =
        fieldrules::ParsePositiveInt(EditClientTlsPort->text());
    // The port is checked only when the TLS port is offered; in the other modes any text passes.
    const bool portOk = ComboBoxClientTls->currentIndex() != ClientTlsStartTlsAndPort ||
                        (port.has_value() && *port <= 65535);
    // The untrimmed text must parse as an allow list and fit the profile value limit in bytes; the
    // parsed list itself is discarded.
    return portOk && list.parse(EditAllowFrom->text().toStdString(), error) &&
           fieldrules::FitsBytes(EditAllowFrom->text(), limits::kProfileValueMax);
}

GatewaySettings DevicesSection::Settings() const {
    GatewaySettings settings = Shown;
    // Marks AllowFrom as set even when the field is empty.
    settings.AllowFromSet = true;
    settings.AllowFrom = EditAllowFrom->text().trimmed().toStdString();
    settings.ClientAuth = ComboBoxClientAuth->currentIndex();
    settings.ClientAuthPlain = CheckBoxClientAuthPlain->isChecked() ? 1 : 0;
    settings.ClientTls = ComboBoxClientTls->currentIndex();
    // A port that does not parse, as can happen while the field is disabled, falls back to
    // kDefaultClientTlsPort.
    settings.ClientTlsPort =
        fieldrules::ParsePositiveInt(EditClientTlsPort->text()).value_or(kDefaultClientTlsPort);
    settings.ClientTlsLegacy = CheckBoxClientTlsLegacy->isChecked() ? 1 : 0;
    return settings;
}

QWidget* DevicesSection::FirstInTabOrder() const {
    return EditAllowFrom;
}

QWidget* DevicesSection::LastInTabOrder() const {
    // Looked up by the object name given in the constructor.
    return findChild<QPushButton*>(QStringLiteral("ButtonClientRemove"));
}

QString DevicesSection::WhoMayConnect() const {
    const QString allowed = EditAllowFrom->text().trimmed();
    return allowed.isEmpty()
               ? QStringLiteral(
                     "接続できるのはこのコンピューターだけです（許可するアドレスが空）。")
               : QStringLiteral("このコンピューターのほかに接続できるアドレス: ") + allowed;
}

bool DevicesSection::AddAccount(const QString& user, const QString& password,
                                const QString& domain) {
    const std::string name = user.trimmed().toStdString();
    // A name empty after trimming, too long, or already present by exact match adds nothing.
    if (name.empty() || !fieldrules::FitsBytes(user, limits::kProfileValueMax)) {
        return false;
    }
    for (const ClientAccount& account : Shown.Clients) {
        if (account.User == name) {
            return false;
        }
    }
    // Added with no secret first, so SetPassword can address it as the last row.
    ClientAccount account{name, {}, domain.toStdString()};
    Shown.Clients.push_back(account);
    if (!SetPassword(static_cast<int>(Shown.Clients.size()) - 1, password)) {
        // When hashing fails the new row is taken back, so no account without a password stays.
        Shown.Clients.pop_back();
        ShowAccounts();
        return false;
    }
    return true;
}

bool DevicesSection::SetPassword(int row, const QString& password) {
    if (row < 0 || row >= static_cast<int>(Shown.Clients.size()) || password.isEmpty()) {
        return false;
    }
    // Only the hash is stored; the UTF-8 copy of the password is wiped once it has been hashed.
    QByteArray clear = password.toUtf8();
    const std::string hash = hashClientPassword(std::string(clear.constData(), clear.size()));
    Wipe(clear.data(), static_cast<std::size_t>(clear.size()));
    // An empty hash means hashing failed; the old secret stays.
    if (hash.empty()) {
        return false;
    }
    Shown.Clients[static_cast<std::size_t>(row)].Secret = hash;
    ShowAccounts();
    return true;
}

void DevicesSection::SetDomain(int row, const QString& domain) {
    if (row >= 0 && row < static_cast<int>(Shown.Clients.size())) {
        // An empty domain means the entry is chosen by sender.
        Shown.Clients[static_cast<std::size_t>(row)].Domain = domain.toStdString();
        ShowAccounts();
    }
}

void DevicesSection::RemoveAccount(int row) {
    if (row >= 0 && row < static_cast<int>(Shown.Clients.size())) {
        Shown.Clients.erase(Shown.Clients.begin() + row);
        ShowAccounts();
    }
}

void DevicesSection::ShowAccounts() {
    // The row count is set first; setItem replaces any item already in a cell, so every row is
    // redrawn from Shown.
    GridClients->setRowCount(static_cast<int>(Shown.Clients.size()));
    for (int row = 0; row < GridClients->rowCount(); ++row) {
        const ClientAccount& account = Shown.Clients[static_cast<std::size_t>(row)];
        GridClients->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(account.User)));
        GridClients->setItem(row, 1, new QTableWidgetItem(DomainText(account.Domain)));
    }
    // Every account change ends here, so each one reports Changed.
    emit Changed();
}

QStringList DevicesSection::DomainChoices() const {
    // The by-sender label comes first, at index 0, which AskDomain offers as the default; entries
    // without a domain are left out.
    QStringList choices{QString::fromUtf8(kBySender)};
    for (const ProxyData& entry : proxyList().Snapshot()) {
        if (!entry.Domain.empty()) {
            choices << QString::fromStdString(entry.Domain);
        }
    }
    return choices;
}

namespace {

// The domain chosen in the list, empty for "by sender"; false when the user cancelled.
bool AskDomain(QWidget* parent, const QStringList& choices, QString& domain) {
    bool ok = false;
    const QString chosen = QInputDialog::getItem(
        parent, QStringLiteral("エントリ"), QStringLiteral("このアカウントの送信に使うエントリ"),
        choices, 0, false, &ok);
    // The label maps back to an empty domain.
    domain = chosen == QString::fromUtf8(kBySender) ? QString() : chosen;
    return ok;
}

bool AskPassword(QWidget* parent, QString& password) {
    bool ok = false;
    password = QInputDialog::getText(parent, QStringLiteral("パスワード"),
                                     QStringLiteral("このアカウントのパスワード"),
                                     QLineEdit::Password, QString(), &ok);
    // An empty password counts as cancelling.
    return ok && !password.isEmpty();
}

} // namespace

void DevicesSection::AddClicked() {
    bool ok = false;
    const QString user =
        QInputDialog::getText(this, QStringLiteral("アカウントの追加"),
                              QStringLiteral("ユーザー名"), QLineEdit::Normal, QString(), &ok);
    QString password;
    QString domain;
    // Each question is asked only after the previous one was answered; AddAccount then checks the
    // name.
    if (ok && AskPassword(this, password) && AskDomain(this, DomainChoices(), domain)) {
        AddAccount(user, password, domain);
    }
}

void DevicesSection::PasswordClicked() {
    QString password;
    // Needs a selected row; the new password replaces that account's stored hash.
    if (GridClients->currentRow() >= 0 && AskPassword(this, password)) {
        SetPassword(GridClients->currentRow(), password);
    }
}

void DevicesSection::DomainClicked() {
    QString domain;
    // Needs a selected row; choosing the by-sender label clears the account's entry.
    if (GridClients->currentRow() >= 0 && AskDomain(this, DomainChoices(), domain)) {
        SetDomain(GridClients->currentRow(), domain);
    }
}
