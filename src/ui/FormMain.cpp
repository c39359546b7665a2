#include "FormMain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>

#include "AppSetup.h"
#include "DesktopNotifier.h"
#include "FailureWords.h"
#include "FormAbout.h"
#include "FormEditData.h"
#include "FormLog.h"
#include "FormOption.h"
#include "InstanceMark.h"
#include "ListenCheck.h"
#include "SessionReports.h"
#include "StatusNotifierItem.h"
#include "config/Inifile.h"
#include "diag/Proginit.h"
#include "server/EngineStart.h"
#include "server/Gateway.h"
#include "server/Server.h"
#include "ui_FormMain.h"

namespace {

constexpr int kColumnWidths[] = {89, 108, 64, 64, 64};
constexpr int kColumns = 5;
// The designed place of the window (a form's own position is not applied from its description).
constexpr int kDesignedLeft = 197;
constexpr int kDesignedTop = 623;
constexpr int kRowHeight = 17;
// The options link keeps its place relative to the panel's height as designed: the designed
// window height less the status bar.
constexpr int kLocalPortLinkTop = 173;
constexpr int kDesignedPanelHeight = 280 - 19;
// The log link follows the options link at the distance of the links at the top.
constexpr int kLogLinkBelow = 24;

// Window-manager commands, under the numbers of the system-menu commands they stand for.
constexpr unsigned kSysCommandMessage = 0x112;
constexpr unsigned kCommandMinimise = 0xF020;
constexpr unsigned kCommandMaximise = 0xF030;
constexpr unsigned kCommandRestore = 0xF120;

const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

bool StatusNotifierWatcherPresent() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(kStatusNotifierWatcher).value();
}

const char* const kPortUnavailable =
    "ローカルポートがオープンできません。オプション設定を見直してください。";

// The status bar's word on the gateway settings: empty when all is well.
QString GatewayStatus(const std::string& problems) {
    if (currentGateway()->allow.allowsEveryone()) {
        return QStringLiteral(
            "接続を許可するアドレスが未設定のため、ネットワーク上のどのマシンからも"
            "送信できます。オプション設定で許可するアドレスを設定してください。");
    }
    if (!problems.empty()) {
        return QStringLiteral("他のデバイス向けの設定に問題があります: ") +
               QString::fromStdString(problems);
    }
    return {};
}

} // namespace

TFormMain::TFormMain(QWidget* parent) : QMainWindow(parent), ui(new Ui::TFormMain) {
    ui->setupUi(this);
    setFont(ProgramFont());
    setWindowIcon(ProgramIcon());
    move(kDesignedLeft, kDesignedTop);
    // A stored size is applied as it is, even below what the contents would ask for.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);

    StatusLabel = new QLabel(ui->StatusBar);
    StatusLabel->setObjectName(QStringLiteral("StatusText"));
    StatusLabel->setTextFormat(Qt::PlainText); // keyring and system messages, never markup
    // A long message is cut at the window's edge (its tooltip has all of it) rather than
    // widening the window.
    StatusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui->StatusBar->addWidget(StatusLabel, 1);

    PMenuTray = new QMenu(this);
    PMenuTray->setObjectName(QStringLiteral("PMenuTray"));
    PMenuTray->addAction(ui->N1);
    PMenuTray->addAction(ui->N3);
    PMenuTray->addAction(ui->Vellomir1);
    PMenuTray->addAction(ui->N2);
    connect(ui->N1, &QAction::triggered, this, &TFormMain::N1Click);
    connect(ui->N3, &QAction::triggered, this, &TFormMain::N3Click);
    connect(ui->Vellomir1, &QAction::triggered, this, &TFormMain::Vellomir1Click);
    connect(ui->N2, &QAction::triggered, this, &TFormMain::N2Click);

    for (QLabel* link : {ui->StaticTextAdd, ui->StaticTextEdit, ui->StaticTextErase,
                         ui->StaticTextLocalPort, ui->StaticTextLog}) {
        link->installEventFilter(this);
    }
    ui->Panel->installEventFilter(this);

    QHeaderView* header = ui->GridList->horizontalHeader();
    header->setSectionsClickable(false);
    header->setStretchLastSection(true);
    header->setFixedHeight(kRowHeight);
    for (int col = 0; col < kColumns; ++col) {
        header->resizeSection(col, kColumnWidths[col]);
    }
    ui->GridList->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    ui->GridList->viewport()->installEventFilter(this);
    connect(ui->GridList, &QTableWidget::currentCellChanged, this,
            [this](int row, int col, int, int) {
                if (row >= 0) {
                    GridListSelectCell(col, row + 1);
                }
            });

    FormCreate();
}

TFormMain::~TFormMain() = default;

void TFormMain::AttachDialogs(TFrmEditData* editData, TFrmOption* option, TAboutBox* aboutBox) {
    FrmEditData = editData;
    FrmOption = option;
    AboutBox = aboutBox;
    // A dialog's minimise button takes the program to the tray, as the window's own does.
    for (QWidget* dialog : {static_cast<QWidget*>(editData), static_cast<QWidget*>(option),
                            static_cast<QWidget*>(aboutBox)}) {
        dialog->installEventFilter(this);
    }
}

void TFormMain::FormCreate() {
    MarkInstanceWindow(InstanceMark);
    connect(&InstanceMark, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = InstanceMark.nextPendingConnection()) {
            peer->disconnectFromServer();
            peer->deleteLater();
        }
        WakeUp();
    });

    // The log window's tap first: it keeps every line from "Start:" on.
    FrmLog = new TFormLog(this);
    engineLoadSettings();

    if (iniFile().Width > 100) {
        resize(iniFile().Width, height());
    }
    if (iniFile().Height > 100) {
        resize(width(), iniFile().Height);
    }
    if (iniFile().Left >= 0) {
        move(iniFile().Left, y());
    }
    if (iniFile().Top >= 0) {
        move(x(), iniFile().Top);
    }
    // Lay the hidden window out now, so that the trace names the grid's real place.
    layout()->activate();
    ui->ClientLayout->activate();
    DebugLog("Width=%d,%d,%d", width(), ui->GridList->x(), ui->GridList->width());

    if (!IsHeadlessPlatform()) {
        Notifier = new DesktopNotifier(this);
        connect(Notifier, &DesktopNotifier::LogWanted, FrmLog, &TFormLog::Open);
        // A panel that starts after the program (at login, or restarted) brings its host later.
        auto* hostWatcher =
            new QDBusServiceWatcher(kStatusNotifierWatcher, QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForRegistration, this);
        connect(hostWatcher, &QDBusServiceWatcher::serviceRegistered, this,
                &TFormMain::StatusNotifierHostAppeared);
    }
    AddTrayIcon();
    FillGrid();
    SelectEntry(0);
    // The listener does not wait for the keyring (an unlock prompt may stay open for long):
    // until the secrets are read, sessions of their entries ask the mail client to retry.
    Keeper = std::make_unique<SecretsKeeper>();
    Keeper->MarkUnread();
    // Reads the engine's events from here on; the first sessions' wait in its queue till then.
    Reports = new SessionReports(
        this, [this](const EngineEvent& event) { ShowFailure(event); },
        [this] { UpdateTrayState(); },
        [this](const ProxyData& entry) { ReportSecrets(Keeper->AfterTokenRotated(entry)); },
        [this](const EngineEvent& event) { Keeper->Refill(event); });
    StartProxy();
    ReportSecrets(Keeper->LoadAtStart());
    if (proxyList().Count() == 0 || !MinimiseHides()) {
        setVisible(true);
    }
}

bool TFormMain::MinimiseHides() const {
    // Headless there is nobody to reach the window either way; it behaves as with a tray.
    return TrayHostPresent() || IsHeadlessPlatform();
}

bool TFormMain::TrayHostPresent() const {
    // Qt decides once whether its icon goes to a StatusNotifierItem host; that host may be
    // gone since (a panel that crashed), which only the bus knows.
    if (TrayIsStatusNotifier) {
        return StatusNotifierWatcherPresent();
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TFormMain::StatusNotifierHostAppeared() {
    DebugLog("StatusNotifierWatcher registered");
    if (TrayData == nullptr || (TrayIsStatusNotifier && OwnItem == nullptr)) {
        return; // headless, or Qt's own item, which registers again by itself
    }
    if (OwnItem == nullptr) {
        TrayData->hide();
        OwnItem = new StatusNotifierItem(this);
        connect(OwnItem, &StatusNotifierItem::Activated, this, &TFormMain::ToggleMainWindow);
        connect(OwnItem, &StatusNotifierItem::ContextMenuWanted, PMenuTray,
                [this](QPoint where) { PMenuTray->popup(where); });
        TrayIsStatusNotifier = true;
    }
    OwnItem->SetIcon(TrayWarned ? WarnedIcon() : ProgramIcon());
    OwnItem->SetToolTip(TrayToolTipMarkup());
    OwnItem->Register();
}

void TFormMain::AddTrayIcon() {
    if (IsHeadlessPlatform()) {
        return; // no notification area to add to
    }
    if (TrayData == nullptr) {
        // Qt gives the icon to a StatusNotifierItem host when one is registered, else to an
        // XEmbed tray.
        TrayIsStatusNotifier = StatusNotifierWatcherPresent();
        TrayData = new QSystemTrayIcon(TrayWarned ? WarnedIcon() : ProgramIcon(), this);
        TrayData->setToolTip(TrayToolTipMarkup());
        TrayData->setContextMenu(PMenuTray);
        connect(TrayData, &QSystemTrayIcon::activated, this, &TFormMain::TrayIconNotify);
    }
    TrayData->show();
}

bool TFormMain::TrayIconShown() const {
    return OwnItem != nullptr || (TrayData != nullptr && TrayData->isVisible());
}

void TFormMain::StartProxy() {
    // Who may connect, client logins and TLS towards clients; traced when something is amiss.
    std::string gatewayProblems;
    const Outcome listening = engineStartListener(gatewayProblems);
    if (!listening.ok()) {
        // A listener whose thread could not be made says so itself; a port that cannot be
        // opened gets the reason in words.
        ListenError =
            listening.kind == Outcome::Kind::Internal
                ? listening.message
                : listening.message + ": " +
                      ListenFailureReason(
                          iniFile().ListenAddress, iniFile().ListenPort, listening.systemError,
                          QCoreApplication::applicationFilePath().toStdString(), iniFile().Path);
        DebugLog("ListenError: %s", ListenError.c_str());
        ListenAdvice = QString::fromStdString(ListenFailureAdvice(
            iniFile().ListenAddress, iniFile().ListenPort, listening.systemError));
        StatusLabel->setText(QString::fromUtf8(kPortUnavailable) + QLatin1Char(' ') + ListenAdvice);
        StatusLabel->setToolTip(Qt::convertFromPlainText(StatusLabel->text()));
        UpdateTrayState();
        setVisible(true);
        return;
    }
    ListenError.clear();
    ListenAdvice.clear();
    StatusLabel->setText(GatewayStatus(gatewayProblems));
    StatusLabel->setToolTip({});
    UpdateTrayState();
}

void TFormMain::ShowFailure(const EngineEvent& event) {
    TellUser(FailureTitle(event), FailureMessage(event), describeFailure(event));
}

void TFormMain::TellUser(const QString& summary, const QString& body,
                         const std::string& errorLine) {
    if (Notifier != nullptr && Notifier->Notify(summary, body)) {
        return;
    }
    if (TrayIconShown() && TrayHostPresent() && QSystemTrayIcon::supportsMessages()) {
        TrayData->showMessage(summary, body, QSystemTrayIcon::Warning);
        return;
    }
    // Headless, or a desktop with neither: the one place someone may look.
    TellStandardError(errorLine);
}

void TFormMain::ReportSecrets(const QString& problem) {
    if (problem.isEmpty()) {
        return;
    }
    // The listener's message, when there is one, stays: it is the one that stops all mail.
    if (!IsHeadlessPlatform() && ListenError.empty()) {
        StatusLabel->setText(problem);
    }
    TellUser(QStringLiteral("Vellomir"), problem, problem.toStdString());
}

void TFormMain::UpdateTrayState() {
    if (Reports == nullptr) {
        return; // start-up has not come so far
    }
    const std::vector<ProxyData> entries = proxyList().Snapshot();
    Reports->Status().Retain(
        [&](const std::string& domain, const std::string& server, const std::string& user) {
            return std::any_of(entries.begin(), entries.end(), [&](const ProxyData& e) {
                return e.Domain == domain && e.SMTP == server && e.User == user;
            });
        });
    const QString listening =
        ListenError.empty() ? ListeningWords(iniFile().ListenAddress, iniFile().ListenPort)
                            : QStringLiteral("待受: ポートを開けません（%1）").arg(ListenAdvice);
    TrayTip = Reports->Status().ToolTip(ApplicationTitle(QCoreApplication::applicationFilePath()),
                                        listening);
    TrayWarned = Reports->Status().AnyFailed() || !ListenError.empty();
    if (TrayData != nullptr) {
        TrayData->setToolTip(TrayToolTipMarkup());
        TrayData->setIcon(TrayWarned ? WarnedIcon() : ProgramIcon());
    }
    if (OwnItem != nullptr) {
        OwnItem->SetToolTip(TrayToolTipMarkup());
        OwnItem->SetIcon(TrayWarned ? WarnedIcon() : ProgramIcon());
    }
}

QString TFormMain::TrayToolTipMarkup() const {
    // Tooltips are taken as markup when they look like it, and hosts of StatusNotifierItems
    // render it: the servers' replies in the tooltip go as escaped text.
    return Qt::convertFromPlainText(
        TrayTip.isEmpty() ? ApplicationTitle(QCoreApplication::applicationFilePath()) : TrayTip,
        Qt::WhiteSpaceNormal);
}

QIcon TFormMain::WarnedIcon() {
    // The program's icon with a small warning triangle in its lower right corner, drawn into
    // each size so that the mark stays visible in a small tray.
    static const QIcon icon = [] {
        QIcon warned;
        for (const int side : {16, 22, 24, 32, 48, 64}) {
            QPixmap pixmap = ProgramIcon().pixmap(side, side);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            const qreal mark = side * 0.55;
            const QRectF box(side - mark, side - mark, mark, mark);
            const QPolygonF triangle({QPointF(box.center().x(), box.top()),
                                      QPointF(box.right(), box.bottom()),
                                      QPointF(box.left(), box.bottom())});
            painter.setPen(QPen(QColor(90, 60, 0), std::max(1.0, side / 32.0)));
            painter.setBrush(QColor(255, 196, 0));
            painter.drawPolygon(triangle);
            painter.setPen(
                QPen(Qt::black, std::max(1.5, side / 16.0), Qt::SolidLine, Qt::RoundCap));
            const qreal x = box.center().x();
            painter.drawLine(QPointF(x, box.top() + mark * 0.38),
                             QPointF(x, box.top() + mark * 0.68));
            painter.drawPoint(QPointF(x, box.top() + mark * 0.84));
            painter.end();
            warned.addPixmap(pixmap);
        }
        return warned;
    }();
    return icon;
}

void TFormMain::ExitOnListenFailure() {
    UnmarkInstanceWindow(InstanceMark);
    std::fflush(nullptr);
    ::_exit(1);
}

QString TFormMain::StatusText() const {
    return StatusLabel->text();
}

void TFormMain::ExitProgram() {
    UnmarkInstanceWindow(InstanceMark);
    if (TrayData != nullptr) {
        TrayData->hide();
    }
    iniFile().Height = height();
    iniFile().Width = width();
    iniFile().Top = y();
    iniFile().Left = x();
    iniFile().SaveWindow();
    // Ends without running destructors: the listener and client threads still use the list,
    // the settings and the diagnostic channel.
    std::fflush(nullptr);
    ::_exit(0);
}

void TFormMain::TaskbarRecreated() {
    if (OwnItem != nullptr) {
        OwnItem->Register();
    } else if (TrayData != nullptr) {
        TrayData->hide();
        TrayData->show();
    }
}

void TFormMain::SysCommand(unsigned command) {
    DebugLog("OnSys=%x,%x,%x", kSysCommandMessage, command, 0u);
    if (command == kCommandMinimise && MinimiseHides()) {
        // Hidden once the window manager's state change has been handled. The minimised state
        // stays until the window is shown again: clearing it on a hidden window makes X11 map
        // the window again, an unpainted frame that takes no input.
        QTimer::singleShot(0, this, [this] { HideToTray(); });
    }
}

void TFormMain::HideToTray() {
    // An open dialog closes as with its close box, storing nothing: while it is open the tray
    // icon takes no clicks, so a hidden program could not be reached again.
    QWidget* closed = nullptr;
    while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        if (dialog == closed) {
            break;
        }
        closed = dialog;
        dialog->reject();
        // Its next opening is normal again. The state is cleared in Qt's records only, with no
        // platform window (Qt drops a hidden dialog's own under X11): on a live one, clearing it
        // would map the hidden dialog again.
        if (QWindow* handle = dialog->windowHandle()) {
            handle->destroy();
            handle->setWindowStates(handle->windowStates() & ~Qt::WindowMinimized);
        }
        dialog->overrideWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    }
    hide();
}

void TFormMain::TrayIconNotify(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
        ShowMainWindow();
    } else if (reason == QSystemTrayIcon::Trigger && TrayIsStatusNotifier) {
        ToggleMainWindow(); // such hosts activate on a single click and send no double click
    }
    // The context menu pops up by itself (QSystemTrayIcon::setContextMenu).
}

void TFormMain::ToggleMainWindow() {
    if (isVisible() && !isMinimized()) {
        HideToTray();
    } else {
        ShowMainWindow();
    }
}

void TFormMain::WakeUp() {
    DebugLog("TaskTray ReEntry");
    TaskbarRecreated();
    ShowMainWindow();
}

void TFormMain::ShowMainWindow() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    if (!IsHeadlessPlatform()) {
        raise();
        activateWindow();
    }
}

void TFormMain::N1Click() {
    ShowMainWindow();
}

void TFormMain::N3Click() {
    FrmLog->Open();
}

void TFormMain::Vellomir1Click() {
    AboutBox->exec();
}

void TFormMain::N2Click() {
    ExitProgram();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    FormClose(event);
}

void TFormMain::FormClose(QCloseEvent* event) {
    event->ignore();
    if (MinimiseHides()) {
        hide();
    } else {
        // No tray icon to come back by: the window stays in the task bar.
        showMinimized();
    }
}

void TFormMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) {
        return;
    }
    const Qt::WindowStates old = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    const Qt::WindowStates now = windowState();
    if ((now & Qt::WindowMinimized) && !(old & Qt::WindowMinimized)) {
        SysCommand(kCommandMinimise);
    } else if ((now & Qt::WindowMaximized) && !(old & Qt::WindowMaximized)) {
        SysCommand(kCommandMaximise);
    } else if ((old & (Qt::WindowMinimized | Qt::WindowMaximized)) &&
               !(now & (Qt::WindowMinimized | Qt::WindowMaximized)) && isVisible()) {
        SysCommand(kCommandRestore);
    }
}

void TFormMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Tells a reader of the trace (and the process tests) that the window came up.
    DebugLog("Show");
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FrmEditData || watched == FrmOption || watched == AboutBox) {
        if (event->type() == QEvent::WindowStateChange &&
            static_cast<QWidget*>(watched)->isMinimized() &&
            !(static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized)) {
            SysCommand(kCommandMinimise);
        }
        return false;
    }
    if (watched == ui->Panel) {
        if (event->type() == QEvent::Resize) {
            PlaceLocalPortLink();
        }
        return false;
    }
    if (watched == ui->GridList->viewport()) {
        if (event->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            GridListDblClick();
            return true;
        }
        return false;
    }
    auto* link = qobject_cast<QLabel*>(watched);
    if (link == nullptr) {
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        StaticTextMouseDown(link, static_cast<QMouseEvent*>(event)->button());
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        StaticTextMouseUp(link, mouse->button());
        if (mouse->button() == Qt::LeftButton &&
            link->rect().contains(mouse->position().toPoint())) {
            StaticTextClick(link);
        }
        return true;
    }
    return false;
}

void TFormMain::PlaceLocalPortLink() {
    QLabel* link = ui->StaticTextLocalPort;
    const int top = kLocalPortLinkTop * ui->Panel->height() / kDesignedPanelHeight;
    link->move(link->x(), top);
    ui->StaticTextLog->move(ui->StaticTextLog->x(), top + kLogLinkBelow);
}

// Entry list and grid ------------------------------------------------------------------------

void TFormMain::SetGridRowCount(int rows) {
    const QSignalBlocker blocker(ui->GridList);
    ui->GridList->setRowCount(rows - 1);
}

int TFormMain::GridRowCount() const {
    return ui->GridList->rowCount() + 1;
}

int TFormMain::GridCurrentRow() const {
    return ui->GridList->currentRow() + 1;
}

QString TFormMain::GridCell(int col, int row) const {
    if (row == 0) {
        const QTableWidgetItem* head = ui->GridList->horizontalHeaderItem(col);
        return head != nullptr ? head->text() : QString();
    }
    const QTableWidgetItem* item = ui->GridList->item(row - 1, col);
    return item != nullptr ? item->text() : QString();
}

void TFormMain::WriteCell(int col, int row, const QString& text, const QString& toolTip,
                          const QIcon& icon) {
    QTableWidgetItem* item = ui->GridList->item(row - 1, col);
    if (item == nullptr) {
        item = new QTableWidgetItem();
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        ui->GridList->setItem(row - 1, col, item);
    }
    item->setText(text);
    item->setToolTip(toolTip);
    item->setIcon(icon);
}

void TFormMain::WriteEntryCells(int row, const ProxyData& e) {
    WriteCell(0, row, QString::fromStdString(e.Domain));
    WriteCell(1, row, QString::fromStdString(e.SMTP));
    WriteCell(2, row, QString::fromLatin1(IniFile::MethodName(e.Method)));
    WriteCell(3, row, QString::fromStdString(e.User));
    // A protected upstream connection shows a lock beside the port; the tooltip names the mode.
    const bool locked = e.Security == SecurityStartTls || e.Security == SecurityTls;
    WriteCell(4, row, QString::number(e.Port), SecurityCaption(e.Security),
              locked ? LockIcon() : QIcon());
    FitColumns();
}

void TFormMain::FitColumns() {
    // Each column at least as designed, wider where its texts need it; the last one takes what
    // is left of the grid's width.
    QHeaderView* header = ui->GridList->horizontalHeader();
    ui->GridList->resizeColumnsToContents();
    for (int col = 0; col < kColumns; ++col) {
        header->resizeSection(col, std::max(kColumnWidths[col], header->sectionSize(col)));
    }
}

QIcon TFormMain::LockIcon() {
    // Drawn rather than taken from an icon theme, which a bare desktop may not have; in the
    // text colour of the palette at the first call, so it suits a dark palette chosen before
    // start. It is drawn once: a palette changed while the program runs does not redraw it.
    static const QIcon icon = [] {
        constexpr int kSide = 16;
        QPixmap pixmap(kSide, kSide);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = QApplication::palette().color(QPalette::WindowText);
        painter.setPen(QPen(ink, 1.6));
        painter.drawArc(QRectF(5, 2, 6, 8), 0, 180 * 16); // the shackle
        painter.drawLine(QPointF(5, 6), QPointF(5, 8));
        painter.drawLine(QPointF(11, 6), QPointF(11, 8));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawRoundedRect(QRectF(3.5, 7.5, 9, 7), 1.5, 1.5); // the body
        return QIcon(pixmap);
    }();
    return icon;
}

QString TFormMain::SecurityCaption(std::int32_t security) {
    switch (security) {
    case SecurityStartTls:
        return QStringLiteral("暗号化: STARTTLS");
    case SecurityTls:
        return QStringLiteral("暗号化: SSL/TLS");
    default:
        return QStringLiteral("暗号化: なし");
    }
}

void TFormMain::FillGrid() {
    const std::vector<ProxyData> entries = proxyList().Snapshot();
    const int n = static_cast<int>(entries.size());
    SetGridRowCount(n + 2);
    ui->GridList->setColumnCount(kColumns);
    for (int p = 0; p < n; ++p) {
        WriteEntryCells(p + 1, entries[static_cast<std::size_t>(p)]);
    }
    const QSignalBlocker blocker(ui->GridList);
    ui->GridList->setCurrentCell(0, 0);
}

void TFormMain::SelectEntry(std::int32_t i) {
    if (i >= 0 && i < proxyList().Count()) {
        ui->StaticTextEdit->setVisible(true);
        ui->StaticTextErase->setVisible(true);
        CurrentIndex = i;
    } else {
        ui->StaticTextEdit->setVisible(false);
        ui->StaticTextErase->setVisible(false);
    }
}

void TFormMain::AddEntryRow(ProxyData e) {
    const int n = proxyList().Count();
    e.Index = n;
    DebugLog("Add(%d)", n);
    proxyList().Add(e);
    SetGridRowCount(n + 3);
    DebugLog("AddCell(%d)", n + 1);
    WriteEntryCells(n + 1, e);
    ReportSecrets(Keeper->AfterSave(e, nullptr));
}

void TFormMain::ReplaceEntryRow(const ProxyData& e) {
    const ProxyData before = proxyList().At(e.Index);
    proxyList().Replace(e);
    WriteEntryCells(e.Index + 1, e);
    ReportSecrets(Keeper->AfterSave(e, &before));
    UpdateTrayState(); // an edited server or user makes the old result stale
}

void TFormMain::EraseEntry(std::int32_t i) {
    DebugLog("Delete=%d", i);
    const int k = proxyList().Count();
    SetGridRowCount(k + 1);
    for (int p = i + 1; p < k; ++p) {
        ProxyData later = proxyList().At(p);
        later.Index = p - 1;
        WriteEntryCells(p, later);
    }
    for (int col = 0; col < kColumns; ++col) {
        WriteCell(col, k, QString());
    }
    const ProxyData erased = proxyList().At(i);
    proxyList().Erase(i);
    iniFile().SaveList();
    ReportSecrets(Keeper->AfterErase(erased));
    UpdateTrayState();
    if (GridCurrentRow() > 0) {
        SelectEntry(GridCurrentRow() - 1);
    }
}

void TFormMain::StaticTextClick(QLabel* link) {
    const int tag = link->property("tag").toInt();
    DebugLog("click=%d", tag);
    switch (tag) {
    case LinkAdd:
        FrmEditData->EditNew();
        break;
    case LinkEdit:
        FrmEditData->EditExisting(CurrentIndex);
        break;
    case LinkErase:
        EraseEntry(CurrentIndex);
        break;
    case LinkOption:
        FrmOption->exec();
        break;
    case LinkLog:
        FrmLog->Open();
        break;
    default:
        break;
    }
}

void TFormMain::StaticTextMouseDown(QLabel* link, Qt::MouseButton button) {
    if (button != Qt::LeftButton) {
        return;
    }
    QPalette palette = link->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    link->setPalette(palette);
}

void TFormMain::StaticTextMouseUp(QLabel* link, Qt::MouseButton button) {
    if (button != Qt::LeftButton) {
        return;
    }
    QPalette palette = link->palette();
    palette.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::WindowText));
    link->setPalette(palette);
}

void TFormMain::GridListSelectCell(int, int row) {
    SelectEntry(row - 1);
}

void TFormMain::GridListDblClick() {
    const int r = GridCurrentRow() - 1;
    if (r >= 0 && r < proxyList().Count()) {
        CurrentIndex = r;
        FrmEditData->EditExisting(r);
    } else {
        FrmEditData->EditNew();
    }
}
