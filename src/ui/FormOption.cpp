/*
 * Holds the options dialog's behaviour. FormShow loads the listen port and address, the
 * login-autostart state, the keyring choice and the other-device settings from iniFile into the
 * fields. Every edit, and every change reported by the devices section, re-runs CheckFields to
 * enable or disable OK. An event filter on the two line edits drops characters the field rules
 * reject before they arrive. OK checks the fields again and confirms an address open to other
 * machines. It then saves the settings and autostart, moves the secrets, closes, reports any
 * keyring problem and restarts the listener through the main window.
 */
#include "FormOption.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMessageBox>

#include "AppSetup.h"
#include "Autostart.h"
#include "DevicesSection.h"
#include "FieldRules.h"
#include "FormMain.h"
#include "Limits.h"
#include "ListenCheck.h"
#include "config/Inifile.h"
#include "diag/Proginit.h"
#include "server/Gateway.h"
#include "server/Server.h"
#include "ui_FormOption.h"

// Both line edits get this dialog as event filter, so eventFilter sees their key presses and
// input-method text. The devices section then fills the space below the designed widgets.
TFrmOption::TFrmOption(TFormMain* formMain)
    : SettingsDialog(formMain), ui(new Ui::TFrmOption), FormMain(formMain) {
    ui->setupUi(this);
    setFont(ProgramFont());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false); // a fixed size has nothing to maximise
    for (QLineEdit* edit : {ui->EditPort, ui->EditAddress}) {
        fieldrules::DisableInputMethod(edit);
        edit->installEventFilter(this);
    }
    connect(ui->EditPort, &QLineEdit::textChanged, this, &TFrmOption::EditPortChange);
    connect(ui->EditAddress, &QLineEdit::textChanged, this, &TFrmOption::EditAddressChange);
    connect(ui->ButtonOK, &QPushButton::clicked, this, &TFrmOption::ButtonOKClick);
    connect(ui->ButtonCancel, &QPushButton::clicked, this, &TFrmOption::ButtonCancelClick);
    // Other devices: a section below the designed ones, the buttons moved under it.
    Devices = new DevicesSection(this);
    // The section spans y 165 to 525, the buttons sit at y 535, and the fixed height of 585 leaves
    // them a 50-pixel strip. The tab order goes from the keyring box through the section to OK and
    // then Cancel.
    Devices->setGeometry(15, 165, 400, 360);
    ui->GroupBox1->resize(400, ui->GroupBox1->height());
    ui->ButtonOK->move(ui->ButtonOK->x() + 50, 535);
    ui->ButtonCancel->move(ui->ButtonCancel->x() + 50, 535);
    setFixedSize(430, 585);
    setTabOrder(ui->CheckBoxKeyring, Devices->FirstInTabOrder());
    setTabOrder(Devices->LastInTabOrder(), ui->ButtonOK);
    setTabOrder(ui->ButtonOK, ui->ButtonCancel);
    connect(Devices, &DevicesSection::Changed, this,
            [this] { ui->ButtonOK->setEnabled(CheckFields()); });
}

TFrmOption::~TFrmOption() = default;

// OK is enabled only when all four hold: the devices section is valid, the address is not empty,
// the port parses, and the address fits the profile value limit in bytes.
bool TFrmOption::CheckFields() const {
    return Devices->Valid() && !ui->EditAddress->text().isEmpty() &&
           fieldrules::ParsePort(ui->EditPort->text()).has_value() &&
           // A longer address would be cut when the settings file is read back.
           fieldrules::FitsBytes(ui->EditAddress->text(), limits::kProfileValueMax);
}

void TFrmOption::StoreSettings() {
    // The 25 is used only when the port does not parse. Through ButtonOKClick, CheckFields has
    // already passed, so the typed port is stored.
    iniFile().ListenPort = fieldrules::ParsePort(ui->EditPort->text()).value_or(25);
    iniFile().ListenAddress = ui->EditAddress->text().toStdString();
    iniFile().SaveOption();
    iniFile().Gateway = Devices->Settings();
    // A failed save of the device settings goes only to the trace; the dialog still closes and the
    // listener restarts.
    if (!iniFile().SaveGateway()) {
        DebugLog("Options: the settings for other devices could not be saved");
    }
}

// A failure shows a warning box, but ButtonOKClick goes on, so the other settings are kept.
void TFrmOption::StoreAutostart() {
    std::string error;
    if (!SetAutostart(ui->CheckBoxAutostart->isChecked(),
                      QCoreApplication::applicationFilePath().toStdString(), iniFile().CurrentDir,
                      error)) {
        DebugLog("AutostartError: %s", error.c_str());
        QMessageBox::warning(this, QStringLiteral("Vellomir"),
                             QStringLiteral("ログイン時の起動を設定できませんでした: ") +
                                 QString::fromStdString(error));
    }
}

// The fields are reloaded on each show, so edits left by Cancel do not survive to the next
// opening.
void TFrmOption::FormShow() {
    ui->EditPort->setText(QString::number(iniFile().ListenPort));
    ui->EditAddress->setText(QString::fromStdString(iniFile().ListenAddress));
    ui->CheckBoxAutostart->setChecked(AutostartEnabled(iniFile().CurrentDir));
    ui->CheckBoxKeyring->setChecked(iniFile().Keyring != 0);
    Devices->Fill(iniFile().Gateway,
                  QString::fromStdString(clientCertPath(iniFile().Gateway, iniFile().CurrentDir)));
    ui->ButtonOK->setEnabled(CheckFields());
}

void TFrmOption::EditPortChange() {
    ui->ButtonOK->setEnabled(CheckFields());
}

void TFrmOption::EditAddressChange() {
    ui->ButtonOK->setEnabled(CheckFields());
}

// FilterTypedText gives true when the character is dropped, and eventFilter passes that on to Qt.
bool TFrmOption::EditPortKeyPress(QEvent* event) {
    return fieldrules::FilterTypedText(ui->EditPort, event, fieldrules::PortCharAccepted);
}

bool TFrmOption::EditAddressKeyPress(QEvent* event) {
    return fieldrules::FilterTypedText(ui->EditAddress, event,
                                       fieldrules::ListenAddressCharAccepted);
}

bool TFrmOption::ConfirmAddress() {
    const QString address = ui->EditAddress->text();
    // Loopback addresses pass without a question.
    if (!OpenToOtherMachines(address.toStdString())) {
        return true;
    }
    const QString question =
        QStringLiteral(
            "待受アドレス「%1」はループバックアドレス（127.0.0.1 など）ではありません。\n"
            "このコンピューターに接続できる他のマシンからも、登録したアカウントで"
            "メールを送信できるようになります。\n%2\n\nこのアドレスを保存しますか？")
            .arg(address, Devices->WhoMayConnect());
    QMessageBox box(QMessageBox::Question, windowTitle(), question,
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so Enter alone does not open the proxy to other machines.
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("はい(&Y)"));
    box.button(QMessageBox::No)->setText(QStringLiteral("いいえ(&N)"));
    return box.exec() == QMessageBox::Yes;
}

// The settings are saved before the listener is stopped, so StartProxy reads the new address and
// port.
void TFrmOption::ButtonOKClick() {
    if (!CheckFields() || !ConfirmAddress()) {
        return;
    }
    StoreSettings();
    StoreAutostart();
    // Moving the secrets waits for the keyring, and may ask the user to unlock it.
    const QString keyringProblem = FormMain->Secrets().Switch(ui->CheckBoxKeyring->isChecked());
    // The dialog is closed before the keyring problem is reported and before the listener
    // restarts.
    accept();
    FormMain->ReportSecrets(keyringProblem);
    serverStop();
    FormMain->StartProxy();
}

void TFrmOption::ButtonCancelClick() {
    reject();
}

bool TFrmOption::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses and input-method events are filtered; all other events reach the fields
    // unchanged.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::InputMethod) {
        return false;
    }
    if (watched == ui->EditPort) {
        return EditPortKeyPress(event);
    }
    if (watched == ui->EditAddress) {
        return EditAddressKeyPress(event);
    }
    return false;
}
