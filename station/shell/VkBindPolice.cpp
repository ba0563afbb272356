/*
 * Shows the session's officers as a tree, lets the user tick one and hands back that officer's ID.
 * The tree is rebuilt from the session on each show, after a sync request and whenever the filter
 * text changes. The top-level rows and m_shown run in parallel: a row carries the index of its
 * record, so both are emptied and filled together. Confirming reads the ID back from the ticked
 * row's text and accepts the dialog, after which the caller can fetch it.
 */
#include "VkBindPolice.h"

#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkTrace.h"
#include "VkUploadFileThread.h"

#include <QPainter>
#include <QShowEvent>

namespace {
QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }
} // namespace

VkBindPolice::VkBindPolice(QWidget *parent, VkSessionMgr *session, const QString &title)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      m_session(session),
      m_title(title),
      m_close(new CloseButton(this)),
      m_sync(new GlowButton(this)),
      m_bind(new GlowButton(this)),
      m_cancel(new GlowButton(this)),
      m_initials(new GlowEdit(this)),
      m_tree(new VkTreeWidget(this))
{
    setModal(true);
    resize(400, 500);
    m_tree->SetCheckable(1);  // one officer at a time
    const struct {
        VkPushButton *button;
        const char *key;
    } buttons[] = {{m_sync, "Btn_syncPolice"}, {m_bind, "Btn_bind"}, {m_cancel, "Btn_cancel"}};
    for (const auto &b : buttons) {
        b.button->SetTextColor(0xFFFFFFFFu);
        b.button->setText(T(b.key));
    }
    m_initials->SetTextColor(Qt::black);
    m_initialLabel = T("T_Initial");

    connect(m_close, &QPushButton::clicked, this, &VkBindPolice::OnBtnClose);
    connect(m_sync, &QPushButton::clicked, this, &VkBindPolice::OnBtnSync);
    connect(m_bind, &QPushButton::clicked, this, &VkBindPolice::OnBtnOk);
    connect(m_cancel, &QPushButton::clicked, this, &VkBindPolice::OnBtnCancel);
    connect(m_initials, &QLineEdit::textChanged, this, &VkBindPolice::OnPoliceInitialUpdates);
    SetSkinPath(VkSkinDir());
}

void VkBindPolice::SetSkinPath(const QString &skin)
{
    m_icon = QPixmap(skin + QStringLiteral("VkPopuDlg_Info.png"));
    m_initials->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Normal.png")));
    m_initials->SetDownPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Down.png")));
    for (VkPushButton *b : {static_cast<VkPushButton *>(m_sync), static_cast<VkPushButton *>(m_bind),
                            static_cast<VkPushButton *>(m_cancel)}) {
        b->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_Btn_Normal.png")));
        b->SetDownPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_Btn_Down.png")));
    }
    m_close->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(skin + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
    update();
}

PoliceInfo VkBindPolice::PoliceOf(const VkTreeItem *item) const
{
    // A null item or an index outside m_shown gives an empty record, because QList::value returns
    // a default instead of asserting.
    return item ? m_shown.value(int(item->GetPoliceInfo())) : PoliceInfo();
}

// Deletes the first row until none is left, then drops the records. Clearing only one of the two
// would leave row indexes that point at the wrong officers.
void VkBindPolice::ClearTree()
{
    while (VkTreeItem *first = m_tree->GetFirstItem())
        m_tree->DeleteItem(first);
    m_shown.clear();
}

void VkBindPolice::AddPolice(const PoliceInfo &police)
{
    VkTreeItem *row = m_tree->AddItem(QStringLiteral("%1(%2)").arg(police.policeName, police.policeId), nullptr, 0);
    // Leaves before the append, so m_shown never holds a record without a row.
    if (!row)
        return;
    // The size before the append is the position the record takes next: the first officer gets 0,
    // the second 1.
    row->SetPoliceInfo(uint(m_shown.size()));
    m_shown.append(police);
    for (const QString &serial : police.devSerials) {
        // Serial rows are for information and show no check box; the choice is made among the
        // officer rows.
        if (VkTreeItem *dev = m_tree->AddItem(serial, row, 1))
            dev->ShowCheckBox(false);
    }
}

void VkBindPolice::FillTree()
{
    for (const PoliceInfo &p : m_session->GetPoliceList()) {
        if (!p.policeId.isEmpty())
            AddPolice(p);
    }
}

void VkBindPolice::showEvent(QShowEvent *e)
{
    ClearTree();
    FillTree();
    QDialog::showEvent(e);
    // A spontaneous show comes from the window system, for example after a restore; the dialog
    // then stays where the user moved it.
    if (!e->spontaneous())
        VkCentreOverOwner(this);
}

void VkBindPolice::OnPoliceInitialUpdates()
{
    m_filter = m_initials->text();
    ClearTree();
    const QString upper = m_filter.toUpper();
    for (const PoliceInfo &p : m_session->GetPoliceList()) {
        // The typed text is matched as it is against the name, but in upper case against the
        // initials: "ab" finds a name starting with "ab" or initials starting with "AB". An empty
        // field lists everyone.
        if (m_filter.isEmpty() || p.policeName.startsWith(m_filter, Qt::CaseSensitive)
            || GetNameInitials(p.policeName).startsWith(upper, Qt::CaseSensitive))
            AddPolice(p);
    }
}

void VkBindPolice::OnBtnSync()
{
    // The request returns before any answer, so the tree is refilled with the officers the session
    // holds at this moment.
    ClearTree();
    RequestPoliceSync();
    FillTree();
    // The platform answers later: the user is told so, not left without an answer.
    SetHint("Msg_policesyncasked");
}

void VkBindPolice::OnBtnOk()
{
    VkTreeItem *checked = m_tree->GetCheckedItem();
    if (!checked) {
        SetHint("Msg_choosepolice");
        return;
    }
    // The row text is "name(id)" as AddPolice built it. Cutting through the last "(" keeps
    // brackets in the name out of the ID: "Lee (North)(1042)" becomes "1042)" and then "1042".
    QString id = checked->GetText();
    id.remove(0, id.lastIndexOf(QLatin1Char('(')) + 1);
    id.remove(QLatin1Char(')'));
    // Stored before accept, since the caller reads it as soon as the dialog ends.
    m_selected = id;
    accept();
}

void VkBindPolice::OnBtnClose()
{
    reject();
}

void VkBindPolice::OnBtnCancel()
{
    reject();
}

void VkBindPolice::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_tree->setGeometry(8, 60, w - 16, h - 120 - kHintHeight);
    m_sync->setGeometry(w - 270, h - 50, 110, 30);
    m_bind->setGeometry(w - 153, h - 50, 63, 30);
    m_cancel->setGeometry(w - 80, h - 50, 63, 30);
    m_initials->setGeometry(95, h - 50, 30, 30);
    m_close->setGeometry(w - 52, 15, 30, 30);
}

void VkBindPolice::paintEvent(QPaintEvent *)
{
    const int w = width(), h = height();
    QPainter p(this);
    VkPaintPopupFrame(p, w, h, m_icon, m_title);
    p.setFont(font());
    p.setPen(Qt::black);
    p.drawText(QRect(8, h - 50, 85, 30), Qt::AlignRight | Qt::AlignVCenter, m_initialLabel);
    p.setPen(QColor(0x315062));
    p.drawText(QRect(12, h - 60 - kHintHeight, w - 24, kHintHeight), Qt::AlignLeft | Qt::AlignVCenter, m_hint);
}

void VkBindPolice::SetHint(const char *key)
{
    // A null key empties the line. The hint is painted by paintEvent and is no widget, hence the
    // update call.
    m_hint = key ? T(key) : QString();
    update();
}
