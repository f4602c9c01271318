#include "gui/PumpSimulator.h"

#include "gui/OutlinedTextField.h"
#include "gui/PixelFont.h"
#include "gui/PumpSimulatorState.h"
#include "gui/ReportCardDelegate.h"
#include "gui/ReportHistoryModel.h"
#include "gui/TwinPanel.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kStatusPrefix = QStringLiteral("当前状态：");
constexpr int kHistoryBoxHeight = 300;
constexpr int kTopBarHeight = 56;
constexpr int kPageMargin = 16;
constexpr int kItemSpacing = 12;
// A twin's window: the page keeps the width it has alone, and the twin's
// panel takes the rest.
constexpr int kFormColumnWidth = 480;

} // namespace

PumpSimulator::PumpSimulator(pump::BrokerSettings settings, std::optional<pump::TwinSettings> twin, QWidget* parent)
    : QMainWindow(parent), m_settings(std::move(settings)), m_twin(std::move(twin))
{
    // Phone-like proportions suit the single column; a short screen gets a
    // shorter window and the page scrolls. A twin's window is as wide again
    // and more, for its panel beside the form.
    QSize size(m_twin ? 1280 : 480, 900);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    resize(size);
}

PumpSimulator::~PumpSimulator()
{
    dispose();
}

// The state is created when the window is first shown, not at construction,
// and lives until the window closes.
void PumpSimulator::setVisible(bool visible)
{
    if (visible && !m_state)
        createState();
    QMainWindow::setVisible(visible);
}

void PumpSimulator::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        dispose();
}

void PumpSimulator::dispose()
{
    if (m_state)
        m_state->dispose();
}

void PumpSimulator::createState()
{
    m_state = new pump::PumpSimulatorState(m_settings, m_twin, this);
    m_state->setLogSink(m_log);
    buildWidgets();
    connect(m_state, &pump::PumpSimulatorState::stateChanged, this, &PumpSimulator::build);
    build();
}

OutlinedTextField* PumpSimulator::_buildInputField(const QString& label, pump::PumpSimulatorState::Input which)
{
    auto* field = new OutlinedTextField(label, &m_state->input(which));
    connect(field, &OutlinedTextField::textEdited, m_state,
            [state = m_state, which](const QString& text) { state->typeText(which, text); });
    // Only a hint for on-screen keyboards: any text is accepted, and each
    // reader of the value decides what to make of it.
    if (which != pump::PumpSimulatorState::Input::DeviceId)
        field->lineEdit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    return field;
}

void PumpSimulator::buildWidgets()
{
    // An empty bar on top: the title goes to the platform, not into the page.
    m_topBar = new QWidget;
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setFixedHeight(kTopBarHeight);
    m_topBar->setAttribute(Qt::WA_StyledBackground);
    m_topBar->setStyleSheet(QStringLiteral("#topBar { background: palette(window); "
                                           "border-bottom: 1px solid palette(midlight); }"));
    setMenuWidget(m_topBar);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("pageContent"));
    content->setBackgroundRole(QPalette::Base);
    content->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
    column->setSpacing(kItemSpacing);

    using Input = pump::PumpSimulatorState::Input;
    OutlinedTextField* deviceId = _buildInputField(QStringLiteral("设备ID"), Input::DeviceId);
    deviceId->setHint(QStringLiteral("例如 device123"));
    m_fields = {
        deviceId,
        _buildInputField(QStringLiteral("电压初始值 (V)"), Input::VoltageBase),
        _buildInputField(QStringLiteral("电压波动范围 (±V)"), Input::VoltageRange),
        _buildInputField(QStringLiteral("电流初始值 (A)"), Input::CurrentBase),
        _buildInputField(QStringLiteral("电流波动范围 (±A)"), Input::CurrentRange),
        _buildInputField(QStringLiteral("上报频率 (秒)"), Input::ReportInterval),
    };
    for (OutlinedTextField* field : std::as_const(m_fields))
        column->addWidget(field);

    m_connectButton = new QPushButton(QStringLiteral("连接设备并开始上报"));
    m_connectButton->setMinimumHeight(40);
    m_connectButton->setMinimumWidth(m_connectButton->sizeHint().width() + 32);
    // The press only starts the attempt; its outcome comes back as state.
    connect(m_connectButton, &QPushButton::clicked, m_state, &pump::PumpSimulatorState::_connectMQTT);
    column->addWidget(m_connectButton, 0, Qt::AlignHCenter);

    m_statusLine = new QLabel;
    m_statusLine->setFont(pixelFont(font(), 20));
    m_statusLine->setAlignment(Qt::AlignCenter);
    m_statusLine->setTextFormat(Qt::PlainText);
    column->addWidget(m_statusLine, 0, Qt::AlignHCenter);

    m_historyHeader = new QLabel(QStringLiteral("最近上报状态："));
    m_historyHeader->setFont(pixelFont(font(), 18, QFont::Bold));
    m_historyHeader->setAlignment(Qt::AlignCenter);
    column->addWidget(m_historyHeader, 0, Qt::AlignHCenter);

    m_historyModel = new ReportHistoryModel(this);
    m_historyView = new QListView;
    m_historyView->setObjectName(QStringLiteral("historyBox"));
    m_historyView->setFixedHeight(kHistoryBoxHeight);
    m_historyView->setModel(m_historyModel);
    m_historyView->setItemDelegate(new ReportCardDelegate(m_historyView));
    // Rows differ in height (long records wrap), and pixel scrolling keeps a
    // reader's place when a new record is put on top.
    m_historyView->setUniformItemSizes(false);
    m_historyView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_historyView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_historyView->setResizeMode(QListView::Adjust);
    m_historyView->setSelectionMode(QAbstractItemView::NoSelection);
    m_historyView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_historyView->setFrameShape(QFrame::NoFrame);
    m_historyView->setBackgroundRole(QPalette::Window);
    m_historyView->viewport()->setBackgroundRole(QPalette::Window);
    column->addWidget(m_historyView);
    column->addStretch(1);

    m_page = new QScrollArea;
    m_page->setObjectName(QStringLiteral("page"));
    m_page->setWidgetResizable(true);
    m_page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_page->setFrameShape(QFrame::NoFrame);
    m_page->setWidget(content);
    if (!m_twin)
        return setCentralWidget(m_page);

    // A twin's window: the page as it is, at the width it has alone, and the
    // twin's panel beside it over the window's full height, so that the
    // state, the buttons and the chart stay in view while the form scrolls.
    auto* twinWindow = new QWidget;
    twinWindow->setObjectName(QStringLiteral("twinWindow"));
    auto* row = new QHBoxLayout(twinWindow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_page->setFixedWidth(kFormColumnWidth);
    row->addWidget(m_page);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Midlight);
    row->addWidget(divider);
    m_twinPanel = new TwinPanel(*m_state);
    m_twinPanel->setAutoFillBackground(true);
    m_twinPanel->setBackgroundRole(QPalette::Base);
    m_twinPanel->layout()->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
    row->addWidget(m_twinPanel, 1);
    setCentralWidget(twinWindow);
}

void PumpSimulator::build()
{
    ++m_rebuildCount;
    m_statusLine->setText(kStatusPrefix + m_state->statusText());
    m_historyModel->setRecords(m_state->reportHistory());
    if (m_twinPanel)
        m_twinPanel->build();
}
