/*
 * A modal dialog collects a camera's IP and port as text, and a worker thread performs the
 * blocking SDK login with the values passed to its Start. OK saves the two texts in globals, the
 * next show reads them back, and cancelling leaves them as they were. The thread reports the
 * result by signal, for failure as well as success. The two halves do not call each other, so a
 * caller has to carry the values across.
 */
#include "VkAddDev.h"

#include "VkDevCallbacks.h"
#include "VkDevLibs.h"
#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include <QIntValidator>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QShowEvent>

#include <cstring>

VkAddDevThread g_AddDevThread;
QString g_AddDevDlgText1;
QString g_AddDevDlgText2;

namespace {
QString T(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}
} // namespace

// ---------------------------------------------------------------- dialog

VkDevInfoEdit::VkDevInfoEdit(QWidget *parent, const QString &title)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      m_title(title),
      m_ip(new GlowEdit(this)),
      m_port(new GlowEdit(this)),
      m_ok(new GlowButton(this)),
      m_cancel(new GlowButton(this)),
      m_close(new CloseButton(this))
{
    setModal(true);
    resize(500, 300);
    const QString skin = VkSkinDir();
    m_icon = QPixmap(skin + QStringLiteral("VkPopuDlg_Info.png"));
    for (GlowButton *b : {m_ok, m_cancel}) {
        b->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_Btn_Normal.png")));
        b->SetDownPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_Btn_Down.png")));
        b->SetTextColor(0xFFFFFFFFu);
    }
    m_ok->setText(T("Btn_ok"));
    m_cancel->setText(T("Btn_cancel"));
    m_close->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
    for (GlowEdit *e : {m_ip, m_port}) {
        e->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkFileUpload_EditLine_Normal.png")));
        e->SetDownPixmap(QPixmap(skin + QStringLiteral("VkFileUpload_EditLine_Down.png")));
        e->SetTextColor(Qt::black);
        // Qt emits returnPressed only when the field's validator accepts its text, so Enter in a
        // half-typed address does nothing.
        connect(e, &QLineEdit::returnPressed, this, &VkDevInfoEdit::OnBtnOk);
    }
    // The last group stops at 254: a broadcast address is no camera.
    static const QRegularExpression ip(QStringLiteral(
        "((2[0-4]\\d|25[0-5]|[01]?\\d\\d?)\\.){3}(2[0-4]\\d|25[0-4]|[01]?\\d\\d?)"));
    // Room for four groups of three digits and three dots, as in 192.168.100.200.
    m_ip->setMaxLength(15);
    m_ip->setValidator(new QRegularExpressionValidator(ip, m_ip));
    m_port->setMaxLength(5);
    m_port->setValidator(new QIntValidator(0, 65535, m_port));
    connect(m_ok, &QPushButton::clicked, this, &VkDevInfoEdit::OnBtnOk);
    connect(m_cancel, &QPushButton::clicked, this, &VkDevInfoEdit::OnBtnCancel);
    connect(m_close, &QPushButton::clicked, this, &VkDevInfoEdit::OnBtnClose);
}

QString VkDevInfoEdit::GetIp() const
{
    return m_ip->text();
}

int VkDevInfoEdit::GetPort() const
{
    // An empty field fails the conversion and gives 0, the same value as a typed 0, so callers
    // cannot tell the two apart.
    bool ok = false;
    const int port = m_port->text().toInt(&ok, 10);
    return ok ? port : 0;
}

void VkDevInfoEdit::OnBtnOk()
{
    // Saved before accept, so the globals already hold the new texts when code reacting to the
    // acceptance runs.
    g_AddDevDlgText1 = m_ip->text();
    g_AddDevDlgText2 = m_port->text();
    accept();
}

void VkDevInfoEdit::OnBtnCancel()
{
    reject();
}

void VkDevInfoEdit::OnBtnClose()
{
    reject();
}

void VkDevInfoEdit::showEvent(QShowEvent *e)
{
    m_ip->setText(g_AddDevDlgText1);
    m_port->setText(g_AddDevDlgText2);
    QDialog::showEvent(e);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window; centring then would move a dialog already placed.
    if (!e->spontaneous())
        VkCentreOverOwner(this);
}

void VkDevInfoEdit::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_ip->setGeometry(123, 135, 355, 30);
    m_port->setGeometry(123, 180, 355, 30);
    // The buttons hang on the right and bottom edges: at 500 × 300, OK runs from x 292 to 382, 10
    // pixels short of Cancel at 392.
    m_ok->setGeometry(w - 208, h - 58, 90, 30);
    m_cancel->setGeometry(w - 108, h - 58, 90, 30);
    m_close->setGeometry(w - 52, 15, 30, 30);
}

void VkDevInfoEdit::paintEvent(QPaintEvent *)
{
    const int w = width(), h = height();
    QPainter p(this);
    VkPaintPopupFrame(p, w, h, m_icon, m_title);
    QFont f = p.font();
    f.setPixelSize(18);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRect(23, 80, w - 46, 30), Qt::AlignLeft | Qt::AlignVCenter, T("T_writedevinfo"));
    p.setPen(QColor(QRgb(0xA7C1CE)));
    p.drawLine(13, 120, w - 13, 120);
    p.drawLine(13, h - 73, w - 13, h - 73);
    p.setFont(font());
    p.setPen(Qt::black);
    // The labels repeat the rows 135 and 180 from resizeEvent and end at x 123, where the edits
    // begin, so both places must change together.
    p.drawText(QRect(23, 135, 100, 30), Qt::AlignLeft | Qt::AlignVCenter, T("T_devip"));
    p.drawText(QRect(23, 180, 100, 30), Qt::AlignLeft | Qt::AlignVCenter, T("T_devport"));
}

// ---------------------------------------------------------------- login thread

VkAddDevThread::~VkAddDevThread()
{
    // Qt does not allow a QThread to be destroyed while it runs, and the login has no cancel here,
    // so the destructor sits it out.
    wait();
}

void VkAddDevThread::Start(int devNo, const QString &ip, quint16 port, int slot)
{
    // run reads the members below without a lock, so they must not change while it is active.
    if (isRunning())
        return;
    m_devNo = devNo;
    m_ip = ip;
    m_port = port;
    m_slot = slot;
    start(QThread::InheritPriority);
}

void VkAddDevThread::run()
{
    NetSdkDeviceInfo info{};
    int error = 0;
    const QByteArray ip = m_ip.toUtf8();
    const QByteArray password = VkSessionMgr::GetLinkPassword().toUtf8();
    // Handle 0 is the failure value, and it alone decides below whether a serial or a message is
    // sent.
    const int32_t login = CLIENT_Login(ip.constData(), m_port, kLinkCameraUser, password.constData(), &info, &error);
    const QString serial = login != 0 ? QString::fromUtf8(info.serial, int(strnlen(info.serial, sizeof info.serial)))
                                      : QString();
    emit NotifyAddDevRet(m_devNo, m_ip, m_port, serial, login, login != 0 ? QString() : T("T_conndeverr"), m_slot);
}
