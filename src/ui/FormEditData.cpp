/*
 * Edits one relay entry in a modal dialog, working on a copy held in WorkEntry. EditNew or
 * EditExisting loads that copy, FillFields puts it into the widgets and exec shows them; each
 * later change of a field or combo runs EditChange, which checks the fields, enables OK and
 * refreshes the hint and the sign-in state, while ArrangeMethodFields places the rows for the
 * chosen method. A mail-address lookup and an OAuth sign-in run in the background and report back
 * through signals. The sign-in's refresh token is kept against the token URL and client id it was
 * issued for. OK warns on a duplicate domain, saves through StoreFields and updates the main
 * window's grid.
 */
#include "FormEditData.h"

#include <strings.h>

#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>

#include "AppSetup.h"
#include "DomainNote.h"
#include "FieldRules.h"
#include "FormConnectionTest.h"
#include "FormMain.h"
#include "KeyringStore.h"
#include "Limits.h"
#include "MailSetupLookup.h"
#include "OAuthPresets.h"
#include "OAuthSignIn.h"
#include "config/Inifile.h"
#include "ui_FormEditData.h"

namespace {

// The usual ports of the two TLS modes (RFC 8314): implicit TLS, and submission with STARTTLS.
constexpr const char* kImplicitTlsPort = "465";
constexpr const char* kSubmissionPort = "587";

// The provider list's last item: endpoints typed by hand.
constexpr int kOtherProvider = kOAuthPresetCount;
// A secret must fit the settings value as Base64.
constexpr std::size_t kClientSecretMax = limits::kOAuthValueMax / 4 * 3;

// The mail address, its lookup button and the hint line above the entry's own fields, in pixels.
constexpr int kLookupRows = 110;
// Rows of the dialog below the fingerprint, in pixels: where the OAuth fields start, their
// parts, and the gaps around the buttons.
constexpr int kBelowFingerprint = 285 + kLookupRows;
constexpr int kClientRows = 60;
constexpr int kUrlRows = 90;
constexpr int kSignInRows = 60;
constexpr int kSignInAddressRows = 32; // the address to copy when no browser could be started
constexpr int kTestToOk = 34;
constexpr int kOkToBottom = 42;
// The warning line under 暗号化, and the room the rows below it move down by.
constexpr int kClearPasswordTop = 217;
constexpr int kClearPasswordRows = 18;

// QString::toStdString gives UTF-8, so byte limits apply to the encoded text, not to the count of
// characters.
std::string Text(const QLineEdit* edit) {
    return edit->text().toStdString();
}

// What a refresh token is good for: the endpoint that gave it, for that client.
std::string TokenOwner(const ProxyData& entry) {
    // Joins the two values with a newline, so changing either one gives a different owner; token
    // URL T and client id C give "T\nC".
    return entry.OAuthTokenUrl + '\n' + entry.OAuthClientId;
}

} // namespace

// Builds the designer's form, then adds the lookup row, the cleartext warning and the sign-in
// address row in code. Every signal is connected here, once for the dialog's life, since
// FillFields resets the state for each opening.
TFrmEditData::TFrmEditData(TFormMain* formMain)
    : SettingsDialog(formMain), ui(new Ui::TFrmEditData), FormMain(formMain),
      SignIn(new OAuthSignIn(this)), Lookup(new MailSetupLookup(this)) {
    ui->setupUi(this);
    // Sign-in errors carry the token endpoint's words: never markup.
    ui->LabelOAuthStatus->setTextFormat(Qt::PlainText);
    setFont(ProgramFont());
    // Runs before any widget is created in code, so only the designer's widgets move down by 110
    // pixels; the address field, lookup button and hint added next keep their places in the free
    // band at the top.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->move(child->x(), child->y() + kLookupRows);
    }
    auto* labelAddress = new QLabel(QStringLiteral("メールアドレスから設定"), this);
    labelAddress->setGeometry(18, 10, 243, 16);
    EditMailAddress = new QLineEdit(this);
    EditMailAddress->setObjectName(QStringLiteral("EditMailAddress"));
    EditMailAddress->setPlaceholderText(QStringLiteral("user@example.com"));
    EditMailAddress->setGeometry(18, 30, 183, 22);
    ButtonLookup = new QPushButton(QStringLiteral("検索"), this);
    ButtonLookup->setObjectName(QStringLiteral("ButtonLookup"));
    ButtonLookup->setGeometry(206, 29, 55, 24);
    ButtonLookup->setAutoDefault(false); // Enter presses no button of this dialog
    LabelHint = new QLabel(this);
    LabelHint->setObjectName(QStringLiteral("LabelHint"));
    LabelHint->setGeometry(18, 56, 243, 62);
    LabelHint->setWordWrap(true);
    LabelHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTabOrder(EditMailAddress, ButtonLookup);
    setTabOrder(ButtonLookup, ui->EditDomain);
    fieldrules::DisableInputMethod(EditMailAddress);
    connect(ButtonLookup, &QPushButton::clicked, this, &TFrmEditData::ButtonLookupClick);
    connect(EditMailAddress, &QLineEdit::returnPressed, this, &TFrmEditData::ButtonLookupClick);
    connect(Lookup, &MailSetupLookup::Finished, this, &TFrmEditData::LookupFinished);
    LabelClearPassword = new QLabel(QStringLiteral("パスワードが暗号化されずに送られます。"), this);
    LabelClearPassword->setObjectName(QStringLiteral("LabelClearPassword"));
    LabelClearPassword->setStyleSheet(QStringLiteral("color: #c00000;"));
    // Sits at 217 + 110 = 327 pixels, with Label7's left margin kept on both sides and 2 pixels
    // less than the room it opens, so it does not touch the row below.
    LabelClearPassword->setGeometry(ui->Label7->x(), kClearPasswordTop + kLookupRows,
                                    width() - 2 * ui->Label7->x(), kClearPasswordRows - 2);
    LabelClearPassword->hide();
    EditSignInAddress = new QLineEdit(ui->PanelSignIn);
    EditSignInAddress->setObjectName(QStringLiteral("EditSignInAddress"));
    EditSignInAddress->setReadOnly(true);
    EditSignInAddress->setGeometry(18, kSignInRows, 183, 22);
    EditSignInAddress->hide();
    ButtonCopyAddress = new QPushButton(QStringLiteral("コピー"), ui->PanelSignIn);
    ButtonCopyAddress->setObjectName(QStringLiteral("ButtonCopyAddress"));
    ButtonCopyAddress->setGeometry(206, kSignInRows - 1, 55, 24);
    ButtonCopyAddress->setAutoDefault(false);
    ButtonCopyAddress->hide();
    setTabOrder(ui->ButtonSignIn, EditSignInAddress);
    setTabOrder(EditSignInAddress, ButtonCopyAddress);
    connect(ButtonCopyAddress, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(EditSignInAddress->text());
        EditSignInAddress->selectAll();
    });
    // Keeps each row's top after the 110-pixel shift; ArrangeMethodFields moves the rows from
    // these saved tops, so showing and hiding the warning never adds up.
    for (QWidget* row : std::initializer_list<QWidget*>{
             ui->Label8, ui->EditCAFile, ui->ButtonCAFile, ui->Label9, ui->EditFingerprint}) {
        BelowSecurity.emplace_back(row, row->y());
    }
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false); // a fixed size has nothing to maximise
    WorkEntry.Init(-1);
    for (QLineEdit* secret : {ui->EditPasswd, ui->EditClientSecret}) {
        // Code point 42 is '*', so the password and the client secret are masked with asterisks.
        secret->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    }

    for (QLineEdit* edit : {ui->EditDomain, ui->EditSMTP, ui->EditUser, ui->EditPasswd,
                            ui->EditPort, ui->EditFingerprint}) {
        fieldrules::DisableInputMethod(edit);
        // Key presses and input-method events of these fields go to eventFilter, which refuses
        // characters the field's rule does not take; the CA file and the OAuth fields are not
        // filtered.
        edit->installEventFilter(this);
    }
    // The CA file's path may hold any characters, composed ones included.
    for (QLineEdit* edit :
         {ui->EditDomain, ui->EditSMTP, ui->EditUser, ui->EditPasswd, ui->EditPort, ui->EditCAFile,
          ui->EditFingerprint, ui->EditClientId, ui->EditClientSecret, ui->EditAuthUrl,
          ui->EditTokenUrl, ui->EditScope}) {
        // Every listed field revalidates on each change, whether typed or set by code, so the OK
        // button always follows the current text.
        connect(edit, &QLineEdit::textChanged, this, &TFrmEditData::EditChange);
        connect(edit, &QLineEdit::editingFinished, this, &TFrmEditData::EditExit);
    }
    for (QComboBox* combo : {ui->ComboBoxMethod, ui->ComboBoxSecurity, ui->ComboBoxProvider}) {
        // currentIndexChanged also fires when code sets an index (FillFields, LookupFinished), so
        // layout and validity follow those changes too.
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            ArrangeMethodFields();
            EditChange();
        });
    }
    // activated fires only on the user's own choice, so presets are filled in then; code that sets
    // the combo calls ComboBoxProviderActivated itself when it needs this.
    connect(ui->ComboBoxMethod, &QComboBox::activated, this,
            &TFrmEditData::ComboBoxMethodActivated);
    connect(ui->ComboBoxProvider, &QComboBox::activated, this,
            &TFrmEditData::ComboBoxProviderActivated);
    connect(ui->ButtonSignIn, &QPushButton::clicked, this, &TFrmEditData::ButtonSignInClick);
    connect(ui->ButtonTest, &QPushButton::clicked, this, &TFrmEditData::ButtonTestClick);
    connect(SignIn, &OAuthSignIn::Progress, this, [this](const QString& text) {
        SignInMessage = text;
        ShowOAuthState();
    });
    connect(SignIn, &OAuthSignIn::Finished, this, &TFrmEditData::SignInFinished);
    connect(ui->EditPort, &QLineEdit::textEdited, this, &TFrmEditData::EditPortEdited);
    connect(ui->ButtonCAFile, &QPushButton::clicked, this, &TFrmEditData::ButtonCAFileClick);
    connect(ui->ButtonOK, &QPushButton::clicked, this, &TFrmEditData::ButtonOKClick);
    connect(ui->ButtonCancel, &QPushButton::clicked, this, &TFrmEditData::ButtonCancelClick);
}

TFrmEditData::~TFrmEditData() = default;

void TFrmEditData::EditNew() {
    // Index -1 marks an entry not yet in the list; StoreFields gives it the next free index.
    WorkEntry.Init(-1);
    // A new entry protects its login; an entry stored without the setting reads as none.
    WorkEntry.Security = SecurityStartTls;
    FillFields();
    // Blocks until done, so the caller sees the entry saved or dropped when this returns.
    exec();
}

void TFrmEditData::EditExisting(std::int32_t i) {
    WorkEntry.Init(i);
    if (iniFile().Keyring != 0) {
        // The file keeps no secrets then: the list holds them, as read from the keyring.
        const ProxyData listed = proxyList().At(i);
        // Copies each kind of secret from the list's copy of the entry, so WorkEntry holds the
        // same secrets as without a keyring.
        for (const SecretKind kind : kSecretKinds) {
            SecretOf(WorkEntry, kind) = SecretOf(listed, kind);
        }
    }
    FillFields();
    exec();
}

void TFrmEditData::FillFields() {
    // A stored code outside the list leaves no item selected.
    ui->ComboBoxMethod->setCurrentIndex(
        WorkEntry.Method >= 0 && WorkEntry.Method < ui->ComboBoxMethod->count() ? WorkEntry.Method
                                                                                : -1);
    ui->EditDomain->setText(QString::fromStdString(WorkEntry.Domain));
    ui->EditSMTP->setText(QString::fromStdString(WorkEntry.SMTP));
    ui->EditUser->setText(QString::fromStdString(WorkEntry.User));
    ui->EditPasswd->setText(QString::fromStdString(WorkEntry.Passwd));
    ui->EditPort->setText(QString::number(WorkEntry.Port));
    // Unlike the method, an out-of-range protection code falls back to none, so a stored code the
    // list lacks shows as no protection.
    ui->ComboBoxSecurity->setCurrentIndex(WorkEntry.Security >= 0 &&
                                                  WorkEntry.Security < ui->ComboBoxSecurity->count()
                                              ? WorkEntry.Security
                                              : SecurityNone);
    ui->EditCAFile->setText(QString::fromStdString(WorkEntry.CAFile));
    ui->EditFingerprint->setText(QString::fromStdString(WorkEntry.Fingerprint));
    ui->EditFingerprint->setCursorPosition(0); // a long digest reads from its start
    ui->EditClientId->setText(QString::fromStdString(WorkEntry.OAuthClientId));
    ui->EditClientSecret->setText(QString::fromStdString(WorkEntry.OAuthClientSecret));
    ui->EditAuthUrl->setText(QString::fromStdString(WorkEntry.OAuthAuthUrl));
    ui->EditTokenUrl->setText(QString::fromStdString(WorkEntry.OAuthTokenUrl));
    ui->EditScope->setText(QString::fromStdString(WorkEntry.OAuthScope));
    // Long values read from their start (a mail address, a client id, a URL).
    for (QLineEdit* edit : {ui->EditSMTP, ui->EditUser, ui->EditClientId, ui->EditAuthUrl,
                            ui->EditTokenUrl, ui->EditScope}) {
        edit->setCursorPosition(0);
    }
    // A negative result means the endpoints match no preset; selecting the last item then shows
    // the URL fields so the hand-typed endpoints stay editable.
    const int preset = PresetOf(WorkEntry.OAuthAuthUrl, WorkEntry.OAuthTokenUrl);
    ui->ComboBoxProvider->setCurrentIndex(preset >= 0 ? preset : kOtherProvider);
    // LoadedRefresh lets StoreFields tell a token obtained here from the one read at opening;
    // RefreshOwner records which endpoint and client the current token belongs to.
    LoadedRefresh = WorkEntry.OAuthRefresh;
    RefreshOwner = TokenOwner(WorkEntry);
    // Stops a sign-in or lookup left from an earlier opening of this dialog, so its result cannot
    // fill in the entry now loaded.
    SignIn->Cancel();
    SignInMessage.clear();
    Lookup->Cancel();
    EditMailAddress->clear();
    ButtonLookup->setText(QStringLiteral("検索"));
    LookupMessage.clear();
    LabelHint->setToolTip(QString());
    ArrangeMethodFields();
    ShowHint();
}

// Starts from WorkEntry so values without widgets (the index, the refresh token) carry over. A
// port that does not parse becomes 25; "abc" gives 25, so a test or sign-in still gets a number
// though OK stays disabled.
ProxyData TFrmEditData::FieldsEntry() const {
    ProxyData entry = WorkEntry;
    entry.Domain = Text(ui->EditDomain);
    entry.SMTP = Text(ui->EditSMTP);
    entry.Method = ui->ComboBoxMethod->currentIndex();
    entry.User = Text(ui->EditUser);
    entry.Passwd = Text(ui->EditPasswd);
    entry.Port = fieldrules::ParsePositiveInt(ui->EditPort->text()).value_or(25);
    entry.Security = ui->ComboBoxSecurity->currentIndex();
    entry.CAFile = Text(ui->EditCAFile);
    entry.Fingerprint = Text(ui->EditFingerprint);
    entry.OAuthAuthUrl = Text(ui->EditAuthUrl);
    entry.OAuthTokenUrl = Text(ui->EditTokenUrl);
    entry.OAuthClientId = Text(ui->EditClientId);
    entry.OAuthClientSecret = Text(ui->EditClientSecret);
    entry.OAuthScope = Text(ui->EditScope);
    return entry;
}

// Decides whether OK may be pressed, in steps: required fields, the XOAUTH2 needs, then byte
// lengths and the fingerprint's form, and last the OAuth lengths and URLs. An empty authorization
// URL is allowed; the token URL must always pass.
bool TFrmEditData::CheckFields() const {
    // XOAUTH2 logs in with a token instead of the password, and only over TLS.
    const bool oauth = ui->ComboBoxMethod->currentIndex() == MethodXoauth2;
    if (ui->EditDomain->text().isEmpty() || ui->EditSMTP->text().isEmpty() ||
        ui->EditUser->text().isEmpty() || (!oauth && ui->EditPasswd->text().isEmpty()) ||
        !fieldrules::ParsePositiveInt(ui->EditPort->text())) {
        return false;
    }
    if (oauth && (ui->EditClientId->text().isEmpty() || ui->EditTokenUrl->text().isEmpty() ||
                  ui->ComboBoxSecurity->currentIndex() == SecurityNone)) {
        return false;
    }
    // The settings file would cut longer values when it is read back.
    const bool fits =
        fieldrules::FitsBytes(ui->EditDomain->text(), limits::kProfileValueMax) &&
        fieldrules::FitsBytes(ui->EditSMTP->text(), limits::kProfileValueMax) &&
        fieldrules::FitsBytes(ui->EditUser->text(), limits::kProfileValueMax) &&
        fieldrules::FitsBytes(ui->EditPasswd->text(), limits::kPasswordMax) &&
        fieldrules::FitsBytes(ui->EditCAFile->text(), limits::kProfileValueMax) &&
        fieldrules::FitsBytes(ui->EditFingerprint->text(), limits::kProfileValueMax) &&
        fieldrules::FingerprintAccepted(ui->EditFingerprint->text());
    // Non-OAuth entries stop here: the OAuth fields are not checked for them, even when filled.
    if (!fits || !oauth) {
        return fits;
    }
    const QString authUrl = ui->EditAuthUrl->text();
    return fieldrules::FitsBytes(ui->EditClientId->text(), limits::kOAuthValueMax) &&
           fieldrules::FitsBytes(ui->EditClientSecret->text(), kClientSecretMax) &&
           fieldrules::FitsBytes(authUrl, limits::kOAuthValueMax) &&
           fieldrules::FitsBytes(ui->EditTokenUrl->text(), limits::kOAuthValueMax) &&
           fieldrules::FitsBytes(ui->EditScope->text(), limits::kOAuthValueMax) &&
           (authUrl.isEmpty() || fieldrules::OAuthUrlAccepted(authUrl)) &&
           fieldrules::OAuthUrlAccepted(ui->EditTokenUrl->text());
}

void TFrmEditData::StoreFields() {
    // A new entry takes the list's count as its index; with 3 entries it becomes entry 3, appended
    // after the last.
    if (WorkEntry.Index < 0) {
        WorkEntry.Index = proxyList().Count();
    }
    // FieldsEntry copies WorkEntry first, so the index just set is kept.
    WorkEntry = FieldsEntry();
    // A session may have replaced the refresh token in the file while the dialog was open
    // (providers rotate them); the one read at opening is then void. Unless a sign-in here gave
    // a newer one, keep the file's.
    if (WorkEntry.Index < proxyList().Count() && WorkEntry.OAuthRefresh == LoadedRefresh) {
        ProxyData stored;
        if (iniFile().Keyring != 0) {
            stored = proxyList().At(WorkEntry.Index); // the file keeps no secrets then
        } else {
            // Without a keyring the file holds the secrets, so the entry is read back from the
            // file at its index.
            stored.Init(WorkEntry.Index);
        }
        WorkEntry.OAuthRefresh = stored.OAuthRefresh;
    }
    WorkEntry.Save();
}

void TFrmEditData::FormShow() {
    // The fields were filled before showing, and OK must reflect them before the first edit.
    ui->ButtonOK->setEnabled(CheckFields());
    // Typing starts in the domain field, not on the button used last time.
    ui->EditDomain->setFocus();
}

void TFrmEditData::EditChange() {
    // Pasted or dropped text passes no key filter: what it holds that a key would not be taken
    // goes here (a domain with a space or colon could never match a sender).
    const struct {
        QLineEdit* edit;
        fieldrules::CharRule rule;
    } filtered[] = {{ui->EditDomain, fieldrules::EntryDomainCharAccepted},
                    {ui->EditSMTP, fieldrules::HostCharAccepted},
                    {ui->EditPort, fieldrules::PortCharAccepted},
                    {ui->EditFingerprint, fieldrules::FingerprintCharAccepted}};
    // Each pasted or dropped text is checked in order; once one field has been changed, the rest
    // of the work is left to the call that change makes.
    for (const auto& field : filtered) {
        if (fieldrules::DropRefused(field.edit, field.rule)) {
            return; // the change it makes comes back here
        }
    }
    const bool ok = CheckFields();
    ui->ButtonOK->setEnabled(ok);
    // An empty tooltip when all is well; otherwise the first problem MissingWords finds, in the
    // order CheckFields tests.
    ui->ButtonOK->setToolTip(ok ? QString() : MissingWords());
    ShowOAuthState();
    ShowHint();
}

// Rebuilds the hint from the lookup's message and the note on the typed domain, the lookup's line
// first and empty lines left out.
void TFrmEditData::ShowHint() {
    std::vector<std::string> domains;
    for (const ProxyData& entry : proxyList().Snapshot()) {
        domains.push_back(entry.Domain);
    }
    // DomainNote gets every entry's domain together with this entry's own index (-1 for a new
    // one).
    const QString note = DomainNote(ui->EditDomain->text(), domains, WorkEntry.Index);
    QStringList lines;
    for (const QString& line : {LookupMessage, note}) {
        if (!line.isEmpty()) {
            lines << line;
        }
    }
    LabelHint->setText(lines.join(QLatin1Char('\n')));
}

void TFrmEditData::ButtonLookupClick() {
    if (Lookup->Running()) {
        Lookup->Cancel();
        LookupMessage = QStringLiteral("検索を中止しました。");
    } else if (Lookup->Start(EditMailAddress->text())) {
        LookupMessage = QStringLiteral("検索中です…");
    } else {
        LookupMessage = QStringLiteral("メールアドレス（user@example.com の形）を入れてください。");
    }
    // The label is set from Running after the call, so it reads 中止 only when a lookup really
    // started.
    ButtonLookup->setText(Lookup->Running() ? QStringLiteral("中止") : QStringLiteral("検索"));
    ShowHint();
}

// Fills the fields from a found setup; each setText runs EditChange, and the last call revalidates
// once everything is in place.
void TFrmEditData::LookupFinished(bool found, const MailSetup& setup) {
    ButtonLookup->setText(QStringLiteral("検索"));
    if (!found) {
        LookupMessage =
            QStringLiteral("設定が見つかりませんでした。サーバー名などを手で入れてください。");
        ShowHint();
        return;
    }
    // The server is set before the provider below, so ComboBoxProviderActivated sees a filled
    // server and replaces it only if it is another preset's server.
    ui->EditDomain->setText(setup.domain);
    ui->EditUser->setText(setup.user);
    ui->EditSMTP->setText(setup.server);
    ui->EditPort->setText(QString::number(setup.port));
    ui->ComboBoxSecurity->setCurrentIndex(setup.security);
    ui->ComboBoxMethod->setCurrentIndex(setup.method);
    if (setup.oauthPreset >= 0 && setup.oauthPreset < kOAuthPresetCount) {
        ui->ComboBoxProvider->setCurrentIndex(setup.oauthPreset);
        // setCurrentIndex emits no activated signal, so the provider's endpoints are filled in by
        // an explicit call.
        ComboBoxProviderActivated(setup.oauthPreset);
    }
    // The dialog is narrow: a document's host stands for its URL, which the tooltip gives.
    MailSetup shown = setup;
    // QUrl gives an empty host for a source that is not a URL; the source then stays as it is.
    const QString host = QUrl(setup.where).host();
    shown.where = host.isEmpty() ? setup.where : host;
    LabelHint->setToolTip(SourceText(setup, true));
    QStringList lines{QStringLiteral("取得元: ") + SourceText(shown, true)};
    if (setup.confirmServer) {
        lines << QStringLiteral(
            "サーバーはメールのドメインの外にあります。プロバイダーのものか確かめて"
            "ください。");
    }
    lines << ActionText(setup.action, true);
    // ActionText may give an empty string; dropping it avoids a blank line in the hint.
    lines.removeAll(QString());
    LookupMessage = lines.join(QLatin1Char('\n'));
    ArrangeMethodFields();
    EditChange();
}

// Names the first failing check. When none of the earlier tests fails, an XOAUTH2 entry gets the
// client id and URL message and any other entry the message on length.
QString TFrmEditData::MissingWords() const {
    const bool oauth = ui->ComboBoxMethod->currentIndex() == MethodXoauth2;
    if (ui->EditDomain->text().isEmpty()) {
        return QStringLiteral("ドメイン名を入力してください。");
    }
    if (ui->EditSMTP->text().isEmpty()) {
        return QStringLiteral("SMTPサーバー名を入力してください。");
    }
    if (ui->EditUser->text().isEmpty()) {
        return QStringLiteral("ユーザー名を入力してください。");
    }
    if (!oauth && ui->EditPasswd->text().isEmpty()) {
        return QStringLiteral("パスワードを入力してください。");
    }
    if (!fieldrules::ParsePositiveInt(ui->EditPort->text())) {
        return QStringLiteral("ポート番号は 1 以上の数字で入力してください。");
    }
    if (!fieldrules::FingerprintAccepted(ui->EditFingerprint->text())) {
        return QStringLiteral("フィンガープリントは SHA-256 の16進64桁で入力してください。");
    }
    if (oauth && ui->ComboBoxSecurity->currentIndex() == SecurityNone) {
        return QStringLiteral("XOAUTH2 には暗号化（STARTTLS か SSL/TLS）が必要です。");
    }
    if (oauth) {
        return QStringLiteral("クライアントIDと、https の認可URL・トークンURLを入力してください。");
    }
    return QStringLiteral("長すぎる入力があります。");
}

// Lays the dialog out from the method, provider, protection and browser state. Example: XOAUTH2,
// provider "other", browser started, no warning: sign-in row at 60 + 90 = 150, OAuth panel 210
// high at 395, test button at 605, OK at 639, dialog 681 pixels high.
void TFrmEditData::ArrangeMethodFields() {
    const bool oauth = ui->ComboBoxMethod->currentIndex() == MethodXoauth2;
    const bool other = ui->ComboBoxProvider->currentIndex() == kOtherProvider;
    ui->Label4->setVisible(!oauth);
    ui->EditPasswd->setVisible(!oauth);
    ui->LabelProvider->setVisible(oauth);
    ui->ComboBoxProvider->setVisible(oauth);
    ui->PanelOAuth->setVisible(oauth);
    ui->PanelOAuthUrls->setVisible(other);
    const int signInTop = kClientRows + (other ? kUrlRows : 0);
    // When the browser could not be started, the authorization address is shown in a row of its
    // own with a copy button, which makes the sign-in panel 32 pixels taller.
    const bool address = SignIn->BrowserFailed();
    EditSignInAddress->setVisible(address);
    ButtonCopyAddress->setVisible(address);
    EditSignInAddress->setText(address ? SignIn->AuthorizationAddress().toString(QUrl::FullyEncoded)
                                       : QString());
    EditSignInAddress->setCursorPosition(0);
    const int signInRows = kSignInRows + (address ? kSignInAddressRows : 0);
    ui->PanelSignIn->setGeometry(0, signInTop, width(), signInRows);
    ui->PanelOAuth->resize(width(), signInTop + signInRows);
    // LOGIN and PLAIN (and AUTO, which may choose them) send the password itself.
    const int method = ui->ComboBoxMethod->currentIndex();
    // XOAUTH2 and the other methods are left out; only these, with no protection, get the warning.
    const bool clearPassword =
        (method == MethodAuto || method == MethodLogin || method == MethodPlain) &&
        ui->ComboBoxSecurity->currentIndex() == SecurityNone;
    LabelClearPassword->setVisible(clearPassword);
    // With the warning shown, every row below it and the OAuth panel move 18 pixels down.
    const int room = clearPassword ? kClearPasswordRows : 0;
    for (const auto& [widget, top] : BelowSecurity) {
        widget->move(widget->x(), top + room);
    }
    ui->PanelOAuth->move(0, kBelowFingerprint + room);
    const int testTop = kBelowFingerprint + room + (oauth ? ui->PanelOAuth->height() : 0);
    ui->ButtonTest->move(ui->ButtonTest->x(), testTop);
    const int okTop = testTop + kTestToOk;
    ui->ButtonOK->move(ui->ButtonOK->x(), okTop);
    ui->ButtonCancel->move(ui->ButtonCancel->x(), okTop);
    // The height is recomputed on each call, so the window shrinks again when the OAuth panel or
    // the warning goes away.
    setFixedSize(width(), okTop + kOkToBottom);
    // After the rows above, the address row's visibility matches BrowserFailed, so ShowOAuthState
    // does not call back here.
    ShowOAuthState();
}

void TFrmEditData::ShowOAuthState() {
    // True only when the address row's visibility disagrees with the browser state;
    // ArrangeMethodFields makes them agree and calls back once.
    if (SignIn->BrowserFailed() == EditSignInAddress->isHidden()) {
        ArrangeMethodFields(); // the address row comes or goes, and shows the state itself
        return;
    }
    const bool running = SignIn->Running();
    QString state;
    // The messages go by priority: missing protection, then a token issued for other endpoints,
    // then the sign-in's latest message, then whether a token is held.
    if (ui->ComboBoxMethod->currentIndex() == MethodXoauth2 &&
        ui->ComboBoxSecurity->currentIndex() == SecurityNone) {
        state =
            QStringLiteral("XOAUTH2はトークンを送るため、暗号化（STARTTLSかSSL/TLS）が必要です。");
    } else if (!running && !WorkEntry.OAuthRefresh.empty() &&
               TokenOwner(FieldsEntry()) != RefreshOwner) {
        state = QStringLiteral(
            "トークンURLかクライアントIDが変わりました。サインインし直してください。");
    } else if (!SignInMessage.isEmpty()) {
        state = SignInMessage;
    } else if (!WorkEntry.OAuthRefresh.empty()) {
        state = QStringLiteral("サインイン済みです（リフレッシュトークンあり）。");
    } else {
        state = QStringLiteral("まだサインインしていません。");
    }
    ui->LabelOAuthStatus->setText(state);
    ui->ButtonSignIn->setText(running ? QStringLiteral("中止") : QStringLiteral("サインイン"));
    // Stays enabled while a sign-in runs, so it can be pressed as 中止.
    ui->ButtonSignIn->setEnabled(running ||
                                 (!ui->EditClientId->text().isEmpty() &&
                                  fieldrules::OAuthUrlAccepted(ui->EditAuthUrl->text()) &&
                                  fieldrules::OAuthUrlAccepted(ui->EditTokenUrl->text())));
    // A test needs only a server and a port; the other checks do not apply.
    ui->ButtonTest->setEnabled(!ui->EditSMTP->text().isEmpty() &&
                               fieldrules::ParsePositiveInt(ui->EditPort->text()));
}

void TFrmEditData::ComboBoxMethodActivated(int method) {
    // Only when both endpoint fields are empty, so endpoints already typed are never overwritten
    // by a guess from the server name.
    if (method == MethodXoauth2 && ui->EditAuthUrl->text().isEmpty() &&
        ui->EditTokenUrl->text().isEmpty()) {
        const int preset = PresetForServer(Text(ui->EditSMTP));
        ui->ComboBoxProvider->setCurrentIndex(preset);
        ComboBoxProviderActivated(preset);
    }
}

// Fills a preset's endpoints. An empty server gets the preset's server, port 587 and STARTTLS. A
// server equal to any preset's, e.g. one an earlier choice put there, is swapped for this preset's
// and keeps its port and protection. Any other server is left alone.
void TFrmEditData::ComboBoxProviderActivated(int provider) {
    if (provider < 0 || provider >= kOAuthPresetCount) {
        return; // "other" keeps what the fields hold, to be edited
    }
    const OAuthPreset& preset = kOAuthPresets[provider];
    // The provider's submission server, where the user has not given one yet; one that an
    // earlier choice of provider filled in is replaced, its port and protection kept.
    const std::string server = Text(ui->EditSMTP);
    if (server.empty()) {
        ui->EditSMTP->setText(QString::fromLatin1(preset.smtpServer));
        ui->EditPort->setText(QString::fromLatin1(kSubmissionPort));
        ui->ComboBoxSecurity->setCurrentIndex(SecurityStartTls);
    } else {
        for (const OAuthPreset& other : kOAuthPresets) {
            if (server == other.smtpServer) {
                ui->EditSMTP->setText(QString::fromLatin1(preset.smtpServer));
            }
        }
    }
    // The URLs and scope are always replaced; the client id and secret are left to the user.
    ui->EditAuthUrl->setText(QString::fromLatin1(preset.authUrl));
    ui->EditTokenUrl->setText(QString::fromLatin1(preset.tokenUrl));
    ui->EditScope->setText(QString::fromLatin1(preset.scope));
}

void TFrmEditData::ButtonSignInClick() {
    if (SignIn->Running()) {
        SignIn->Cancel();
        SignInMessage = QStringLiteral("サインインを中止しました。");
    } else if (QString why; !SignIn->Start(FieldsEntry(), why)) {
        SignInMessage = why;
    } else {
        // The owner is taken when the sign-in starts, so a token that arrives after the fields
        // were edited is still tied to the endpoint it came from, and ShowOAuthState can then ask
        // for a new sign-in.
        SignInOwner = TokenOwner(FieldsEntry());
    }
    ShowOAuthState();
}

void TFrmEditData::SignInFinished(bool ok, const QString& message,
                                  const std::string& refreshToken) {
    if (ok) {
        // The token is only held in WorkEntry; StoreFields keeps it on OK because it differs from
        // LoadedRefresh, and Cancel drops it.
        WorkEntry.OAuthRefresh = refreshToken;
        RefreshOwner = SignInOwner;
        SignInMessage = message + QStringLiteral("OKで保存します。");
    } else {
        SignInMessage = message;
    }
    ShowOAuthState();
}

void TFrmEditData::ButtonTestClick() {
    (new TFrmConnectionTest(this))->Start(FieldsEntry());
}

// Every close, by OK, Cancel or the window's button, comes through here, so the sign-in and lookup
// are stopped before their results could reach a closed dialog.
void TFrmEditData::done(int result) {
    SignIn->Cancel();
    Lookup->Cancel();
    SettingsDialog::done(result);
}

void TFrmEditData::EditExit() {}

// Serves the server field too: the domain may be "*" or a whole mail address, so it needs its own
// rule.
bool TFrmEditData::EditDomainKeyPress(QLineEdit* edit, QEvent* event) {
    // The domain may also be "*" or a whole mail address; the server is a host name.
    return fieldrules::FilterTypedText(edit, event,
                                       edit == ui->EditDomain ? fieldrules::EntryDomainCharAccepted
                                                              : fieldrules::HostCharAccepted);
}

bool TFrmEditData::EditPortKeyPress(QEvent* event) {
    return fieldrules::FilterTypedText(ui->EditPort, event, fieldrules::PortCharAccepted);
}

bool TFrmEditData::EditFingerprintKeyPress(QEvent* event) {
    return fieldrules::FilterTypedText(ui->EditFingerprint, event,
                                       fieldrules::FingerprintCharAccepted);
}

// textEdited fires only on typing, so ports set by a lookup or preset leave the protection alone.
// Typing 465 while STARTTLS is chosen switches to SSL/TLS; typing 587 under SSL/TLS switches back;
// other ports change nothing.
void TFrmEditData::EditPortEdited(const QString& text) {
    QComboBox* security = ui->ComboBoxSecurity;
    if (text == QLatin1String(kImplicitTlsPort) && security->currentIndex() == SecurityStartTls) {
        security->setCurrentIndex(SecurityTls);
    } else if (text == QLatin1String(kSubmissionPort) && security->currentIndex() == SecurityTls) {
        security->setCurrentIndex(SecurityStartTls);
    }
}

void TFrmEditData::ButtonCAFileClick() {
    const QString current = ui->EditCAFile->text();
    // Opens in the current file's folder; an empty field leaves the start to the file dialog.
    const QString start = current.isEmpty() ? QString() : QFileInfo(current).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("CA証明書ファイルの選択"), start,
        QStringLiteral("PEMファイル (*.pem *.crt *.cer);;すべてのファイル (*)"));
    // A cancelled dialog returns an empty name, which leaves the field as it was.
    if (!chosen.isEmpty()) {
        ui->EditCAFile->setText(chosen);
    }
}

// Saves only valid fields, after asking when another entry has the same domain, compared without
// regard to case.
void TFrmEditData::ButtonOKClick() {
    if (!CheckFields()) {
        return;
    }
    // Sessions take the first entry of a domain: a second one could never be chosen.
    const std::string domain = Text(ui->EditDomain);
    for (const ProxyData& other : proxyList().Snapshot()) {
        if (other.Index != WorkEntry.Index &&
            strcasecmp(other.Domain.c_str(), domain.c_str()) == 0) {
            QMessageBox box(QMessageBox::Warning, windowTitle(),
                            QStringLiteral("ドメイン %1 のエントリーはすでにあります。後から加えた"
                                           "エントリーは使われません。このまま保存しますか？")
                                .arg(QString::fromStdString(domain)),
                            QMessageBox::Yes | QMessageBox::No, this);
            // Plain text, so a domain holding markup is shown as typed.
            box.setTextFormat(Qt::PlainText);
            box.setDefaultButton(QMessageBox::No);
            box.button(QMessageBox::Yes)->setText(QStringLiteral("はい(&Y)"));
            box.button(QMessageBox::No)->setText(QStringLiteral("いいえ(&N)"));
            if (box.exec() != QMessageBox::Yes) {
                return;
            }
            // One warning is enough, however many entries share the domain.
            break;
        }
    }
    StoreFields();
    // A new entry's index equals the list's count, so it becomes a new row; an existing one
    // replaces its row.
    if (proxyList().Count() == WorkEntry.Index) {
        FormMain->AddEntryRow(WorkEntry);
    } else {
        FormMain->ReplaceEntryRow(WorkEntry);
    }
    accept();
    FormMain->SelectEntry(FormMain->GridCurrentRow() - 1);
}

void TFrmEditData::ButtonCancelClick() {
    reject();
}

bool TFrmEditData::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses and input-method events are filtered; returning false lets every other
    // event through.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::InputMethod) {
        return false;
    }
    if (watched == ui->EditDomain || watched == ui->EditSMTP) {
        return EditDomainKeyPress(static_cast<QLineEdit*>(watched), event);
    }
    if (watched == ui->EditPort) {
        return EditPortKeyPress(event);
    }
    if (watched == ui->EditFingerprint) {
        return EditFingerprintKeyPress(event);
    }
    return false;
}
