/*
 * Adds and deletes user accounts and lets "admin" change the rights of the others; the accounts
 * themselves are held by the session object. The page is in a normal, an add or a delete state,
 * kept in m_addMode and m_deleteMode: the two top buttons enter a state after a permission check,
 * and OnBtnOk acts on the one that is set. Typing in the add form updates m_valid and the hint
 * labels, from which RowMark picks the mark painted beside a row. One state has to be left before
 * the other is entered, since both move the rights boxes and lock or unlock the user list.
 */
#include "VkUserMgrPage.h"

#include "VkAddLog.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"

#include <QLabel>
#include <QPainter>
#include <QRegularExpressionValidator>

namespace {

QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }

const QString kAdmin = QStringLiteral("admin");
// The position in this table is the box index, and RightBit turns the same index into the stored
// bit. Reordering the keys would put the wrong names on stored rights.
const char *const kRightKeys[VkUserMgrPage::kRightBoxes] = {"T_upgradedev", "T_delfile", "T_logmgr", "T_binddev"};
// Shared by the edits, the hints and the painted captions and marks, so a row moves as a whole.
const int kRowY[3] = {90, 130, 170};
const int kNormalY = 90, kAddY = 260, kDeleteY = 180;

// Box 0 maps to 2 and box 3 to 16. Bit 0 belongs to no box.
int RightBit(int box) { return 1 << (box + 1); }

// "id (right, right)" for the operation log, the rights by their names on the page.
QString UserAndRights(const QString &id, int rights)
{
    // Rights of 6 (2 + 4) give the names of boxes 0 and 1; rights of 0 give empty parentheses.
    QStringList names;
    for (int i = 0; i < VkUserMgrPage::kRightBoxes; ++i)
        if (rights & RightBit(i))
            names << T(kRightKeys[i]);
    // The two-argument arg() fills both places in one pass, so a percent sequence inside the id is
    // not taken for a place marker.
    return QStringLiteral("%1 (%2)").arg(id, names.join(QLatin1Char(',')));
}

} // namespace

VkUserMgrPage::VkUserMgrPage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session)
{
    m_userList = new Combo(this);
    m_userList->setGeometry(20, 10, 400, 30);
    m_userList->SetTextRect(QRect(0, 0, 100, 30));

    m_btnAdd = new Button(this);
    m_btnDelete = new Button(this);
    for (Button *b : {m_btnAdd, m_btnDelete}) {
        // A checkable button toggles itself before its clicked slot runs. The slots therefore set
        // the checked state themselves, both when they refuse and when a second press would
        // release the button of a running mode.
        b->setCheckable(true);
        b->SetTextColor(0x00FFFFFF);
    }
    m_btnAdd->setGeometry(440, 10, 140, 30);
    m_btnDelete->setGeometry(590, 10, 140, 30);

    // The validator matches the whole text, so anything but ASCII letters and digits is kept out
    // of typed and pasted input.
    m_validator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-zA-Z0-9]+$")), this);
    for (int i = 0; i < 3; ++i) {
        m_edits[i] = new Edit(this);
        m_edits[i]->SetTextColor(Qt::black);
        m_edits[i]->setValidator(m_validator);
        m_edits[i]->setGeometry(120, kRowY[i], 300, 30);
    }
    m_edits[UserRow]->setMaxLength(36);
    for (int i : {NewRow, ConfirmRow}) {
        m_edits[i]->setEchoMode(QLineEdit::Password);
        // Has to agree with CheckNew, which accepts exactly six characters; a smaller limit here
        // would make a valid password impossible.
        m_edits[i]->setMaxLength(6);
    }

    m_ok = new Button(this);
    m_cancel = new Button(this);
    m_ok->SetTextColor(0x00FFFFFF);
    m_cancel->SetTextColor(0x00FFFFFF);

    for (int i = 0; i < 3; ++i) {
        m_hints[i] = new QLabel(this);
        m_hints[i]->setTextFormat(Qt::RichText);
        m_hints[i]->setGeometry(457, kRowY[i], 400, 30);
    }

    m_selectAll = new VkCheckBox(this);
    // The reference is needed: it stores the new box in the array slot rather than in a loop copy.
    for (VkCheckBox *&box : m_rights)
        box = new VkCheckBox(this);
    for (VkCheckBox *box : m_rights)
        box->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_selectAll->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    SetTexts();
    // The three input rows belong to add mode alone, so the page starts without them.
    for (int i = 0; i < 3; ++i) {
        m_edits[i]->hide();
        m_hints[i]->hide();
    }
    PlaceBoxes(kNormalY);

    // Connected last, so that setting up the widgets above runs none of the slots.
    connect(m_ok, &QPushButton::clicked, this, &VkUserMgrPage::OnBtnOk);
    connect(m_cancel, &QPushButton::clicked, this, &VkUserMgrPage::OnBtnCancel);
    connect(m_btnAdd, &QPushButton::clicked, this, &VkUserMgrPage::OnBtnAddUser);
    connect(m_btnDelete, &QPushButton::clicked, this, &VkUserMgrPage::OnBtnRemoveUser);
    connect(m_selectAll, &QPushButton::toggled, this, &VkUserMgrPage::OnSelectAll);
    for (VkCheckBox *box : m_rights)
        connect(box, &QPushButton::toggled, this, &VkUserMgrPage::OnCheck);
    connect(m_userList, &VkComboBox::SelectedChanged, this, &VkUserMgrPage::SelUserChanged);
    connect(m_edits[NewRow], &QLineEdit::editingFinished, this, &VkUserMgrPage::OnNewPswFinished);
    connect(m_edits[NewRow], &QLineEdit::textChanged, this, &VkUserMgrPage::OnNewPswTextChange);
    connect(m_edits[ConfirmRow], &QLineEdit::editingFinished, this, &VkUserMgrPage::OnPswConformedFinished);
    connect(m_edits[ConfirmRow], &QLineEdit::textChanged, this, &VkUserMgrPage::OnPswConfTextChange);
    connect(m_edits[UserRow], &QLineEdit::editingFinished, this, &VkUserMgrPage::OnUserNameFinished);
    connect(m_edits[UserRow], &QLineEdit::textChanged, this, &VkUserMgrPage::OnUserNameTextChange);
}

// Run by showEvent as well as the constructor, so a changed language appears the next time the
// page is shown.
void VkUserMgrPage::SetTexts()
{
    m_ok->setText(T("Btn_ok"));
    m_cancel->setText(T("Btn_cancel"));
    m_userList->SetText(T("T_username"));
    m_btnAdd->setText(T("T_logadduser"));
    m_btnDelete->setText(T("T_logdeleteuser"));
    m_selectAll->setText(T("T_selectall"));
    for (int i = 0; i < kRightBoxes; ++i)
        m_rights[i]->setText(T(kRightKeys[i]));
    m_userList->update();
}

// The skin string is put directly before the file names, so a folder has to end with its
// separator.
void VkUserMgrPage::SetSkinPath(const QString &skin)
{
    for (Button *b : {m_btnAdd, m_btnDelete}) {
        b->SetNormalPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Normal.png", QSize(140, 30), false));
        const QPixmap down = VkSettingsSkin(skin, "VkSetting_BtnCommen_Down.png", QSize(140, 30), true);
        b->SetDownPixmap(down);
        // The checked pixmaps equal the pressed one, which keeps a button looking held down while
        // its mode is on.
        b->SetCheckedNormalPixmap(down);
        b->SetCheckedDownPixmap(down);
    }
    for (Button *b : {m_ok, m_cancel}) {
        b->SetNormalPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Normal.png", QSize(90, 30), false));
        b->SetDownPixmap(VkSettingsSkin(skin, "VkSetting_BtnCommen_Down.png", QSize(90, 30), true));
    }
    const QPixmap unchecked(skin + QStringLiteral("VkCheckBox_Normal.png"));
    const QPixmap checked(skin + QStringLiteral("VkCheckBox_Checked.png"));
    m_selectAll->SetUncheckedPixmap(unchecked);
    m_selectAll->SetCheckedPixmap(checked);
    for (VkCheckBox *box : m_rights) {
        box->SetUncheckedPixmap(unchecked);
        box->SetCheckedPixmap(checked);
    }
    m_userList->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkSetting_ComboBox_Normal.png")));
    m_userList->SetDownPixmap(QPixmap(skin + QStringLiteral("VkSetting_ComboBox_Down.png")));
    for (Edit *e : m_edits) {
        e->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Normal.png")));
        e->SetDownPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Down.png")));
    }
    m_pixCorrect = QPixmap(skin + QStringLiteral("VkSetting_InputCorrect.png"));
    m_pixInvalid = QPixmap(skin + QStringLiteral("VkSetting_InputInvalid.png"));
    update();
}

// ---------------------------------------------------------------- rights boxes

int VkUserMgrPage::GetCheckedRights() const
{
    // Each box has its own bit, so adding works like a bitwise OR: boxes 0 and 2 give 2 + 8 = 10.
    int rights = 0;
    for (int i = 0; i < kRightBoxes; ++i) {
        if (m_rights[i]->isChecked())
            rights += RightBit(i);
    }
    return rights;
}

// Checks the boxes by the stored rights of id; "admin" keeps all rights, so its boxes are
// read-only.
void VkUserMgrPage::ShowRights(const QString &id)
{
    const int rights = m_session->GetUserRights(id);
    const bool editable = id != kAdmin;
    for (int i = 0; i < kRightBoxes; ++i) {
        // A box that changes here runs OnCheck, which brings the select-all box into line; it
        // needs no setting of its own.
        m_rights[i]->setChecked(rights & RightBit(i));
        m_rights[i]->setEnabled(editable);
    }
    m_selectAll->setEnabled(editable);
}

// Puts the select-all box at y and the rights below it in rows of six, 160 apart across and 50
// down. Box 3 lands at x = 500, y + 50; a box 6 would start the second row at x = 20, y + 100.
void VkUserMgrPage::PlaceBoxes(int y)
{
    m_selectAll->setGeometry(20, y, 160, 30);
    for (int i = 0; i < kRightBoxes; ++i)
        m_rights[i]->setGeometry(20 + 160 * (i % 6), y + 50 * (i / 6 + 1), 160, 30);
}

void VkUserMgrPage::OnSelectAll(bool bChecked)
{
    // OnCheck stores its result in m_allChecked before it sets the select-all box, so the toggle
    // it causes ends here. Without this test, unticking one right would untick them all.
    if (bChecked == m_allChecked)
        return;
    m_allChecked = bChecked;
    // Each changed box runs OnCheck in turn, so on ticking, m_allChecked and the select-all box
    // fall back to false until the last box is set. The loop uses the argument, not the member,
    // and so still finishes with every box ticked.
    for (VkCheckBox *box : m_rights)
        box->setChecked(bChecked);
}

void VkUserMgrPage::OnCheck(bool)
{
    bool all = true;
    for (VkCheckBox *box : m_rights)
        all = all && box->isChecked();
    // Must come before setChecked, whose toggled signal reaches OnSelectAll at once and is
    // compared with this value.
    m_allChecked = all;
    m_selectAll->setChecked(all);
}

// ---------------------------------------------------------------- modes

void VkUserMgrPage::SetAddMode(bool on)
{
    if (on) {
        m_btnAdd->setChecked(true);
        m_userList->setEnabled(false);
        // Grey texts mark the rows as not judged yet; RowMark compares against these same two
        // strings, so the keys must match there.
        m_hints[NewRow]->setText(VkGreyHint(QStringLiteral("Msg_newpwd")));
        m_hints[ConfirmRow]->setText(VkGreyHint(QStringLiteral("Msg_newpwdconfirm")));
        // Clearing a filled field emits textChanged and runs the checks, which alter m_valid and
        // show hints. The flags and the visibility of the hints are therefore set after this loop.
        for (Edit *e : m_edits)
            e->clear();
        for (bool &v : m_valid)
            v = false;
        for (Edit *e : m_edits)
            e->show();
        m_hints[NewRow]->show();
        m_hints[ConfirmRow]->show();
        // The name row has no grey hint, so it stays hidden until a check or OnBtnOk finds
        // something to report.
        m_hints[UserRow]->hide();
        PlaceBoxes(kAddY);
    } else {
        m_btnAdd->setChecked(false);
        m_userList->setEnabled(true);
        for (int i = 0; i < 3; ++i) {
            m_edits[i]->hide();
            m_hints[i]->hide();
        }
        PlaceBoxes(kNormalY);
    }
    m_addMode = on;
    update();
}

void VkUserMgrPage::SetDeleteMode(bool on)
{
    m_btnDelete->setChecked(on);
    // Locks the selection, because OnBtnOk reads the user to delete from the list again, after
    // OnBtnRemoveUser has checked it.
    m_userList->setEnabled(!on);
    PlaceBoxes(on ? kDeleteY : kNormalY);
    m_deleteMode = on;
    update();
}

// Leaves the logged-in user selected; a caller that wants another user has to select it
// afterwards.
void VkUserMgrPage::LoadUserList()
{
    m_userList->Clear();
    m_userList->SetItems(m_session->GetUserList());
    m_userList->SetCurrentText(m_session->GetCurrentUser());
}

bool VkUserMgrPage::CurrentMayAddDelete() const
{
    return m_session->GetUserRights(m_session->GetCurrentUser()) & VkSessionMgr::RightAddDelUser;
}

void VkUserMgrPage::OnBtnAddUser()
{
    if (!CurrentMayAddDelete()) {
        m_btnAdd->setChecked(false);
        VkSettingsNotice(this, T("Msg_nopermission"));
        return;
    }
    if (m_session->GetUserCount() >= kMaxUsers) {
        m_btnAdd->setChecked(false);
        VkSettingsNotice(this, T("T_uptomaxusernum"));
        return;
    }
    // Drops the rights of the user shown before, which would otherwise go to the new account, and
    // unlocks the boxes in case they were read-only.
    for (VkCheckBox *box : m_rights) {
        box->setChecked(false);
        box->setEnabled(true);
    }
    m_selectAll->setChecked(false);
    m_selectAll->setEnabled(true);
    // The order matters: leaving delete mode unlocks the list and moves the boxes to the normal
    // height, which SetAddMode(true) must then override.
    SetDeleteMode(false);
    SetAddMode(true);
}

void VkUserMgrPage::OnBtnRemoveUser()
{
    if (!CurrentMayAddDelete()) {
        m_btnDelete->setChecked(false);
        VkSettingsNotice(this, T("Msg_nopermission"));
        return;
    }
    // The button is never disabled, so a press without a user that may go says why.
    const QString id = m_userList->GetCurrentText();
    // Neither "admin" nor the user now logged in can be deleted, whatever rights the current user
    // has.
    if (id == kAdmin || id == m_session->GetCurrentUser()) {
        m_btnDelete->setChecked(false);
        VkSettingsNotice(this, T("Msg_cannotdeleteuser"));
        return;
    }
    SetAddMode(false);
    SetDeleteMode(true);
}

void VkUserMgrPage::SelUserChanged()
{
    ShowRights(m_userList->GetCurrentText());
}

// ---------------------------------------------------------------- fields of a new user

void VkUserMgrPage::CheckUserName()
{
    const QString name = m_edits[UserRow]->text();
    // A valid name must be non-empty and not yet known to the session. The hint is visible exactly
    // when the name is not valid.
    m_valid[UserRow] = !name.isEmpty() && !m_session->HasUser(name);
    m_hints[UserRow]->setVisible(!m_valid[UserRow]);
    if (name.isEmpty())
        m_hints[UserRow]->setText(VkRedHint(QStringLiteral("Msg_userempty")));
    else if (!m_valid[UserRow])
        m_hints[UserRow]->setText(VkRedHint(QStringLiteral("Msg_userexists")));
    update();
}

// Sets validity and the hint's visibility but leaves its text alone, so a grey hint stays grey
// while the user is still typing. It ends with CheckConfirm because the match depends on this
// field too: with 123456 in both rows, shortening this one to 12345 makes both invalid.
void VkUserMgrPage::CheckNew()
{
    const QString pwd = m_edits[NewRow]->text();
    m_valid[NewRow] = !pwd.isEmpty() && pwd.size() == 6;
    m_hints[NewRow]->setVisible(!m_valid[NewRow]);
    CheckConfirm();
}

// Compares the two fields but not their length: "abc" in both makes this row valid, while the row
// above still blocks OK.
void VkUserMgrPage::CheckConfirm()
{
    const QString pwd = m_edits[NewRow]->text(), conf = m_edits[ConfirmRow]->text();
    m_valid[ConfirmRow] = !pwd.isEmpty() && !conf.isEmpty() && pwd == conf;
    m_hints[ConfirmRow]->setVisible(!m_valid[ConfirmRow]);
    update();
}

void VkUserMgrPage::OnUserNameFinished() { CheckUserName(); }
void VkUserMgrPage::OnUserNameTextChange(const QString &) { CheckUserName(); }

// Turns the hint red once editing ends. A red text stays through later typing, and is hidden only
// while the password is valid.
void VkUserMgrPage::OnNewPswFinished()
{
    CheckNew();
    const QString pwd = m_edits[NewRow]->text();
    if (pwd.isEmpty())
        m_hints[NewRow]->setText(VkRedHint(QStringLiteral("Msg_pwdempty")));
    else if (pwd.size() != 6)
        m_hints[NewRow]->setText(VkRedHint(QStringLiteral("Msg_pwdlength")));
}

void VkUserMgrPage::OnNewPswTextChange(const QString &) { CheckNew(); }

void VkUserMgrPage::OnPswConformedFinished()
{
    CheckConfirm();
    if (!m_valid[ConfirmRow])
        m_hints[ConfirmRow]->setText(VkRedHint(QStringLiteral("Msg_pwdconfirmerr")));
}

void VkUserMgrPage::OnPswConfTextChange(const QString &) { CheckConfirm(); }

// Derives the mark from the valid flag and the hint, with no state of its own. An unfinished
// password with its grey hint gets no mark; the same text after a red hint gets the invalid one.
VkRowMark VkUserMgrPage::RowMark(Row row) const
{
    if (m_valid[row])
        return VkRowMark::Correct;
    const QLabel *hint = m_hints[row];
    // isHidden() tells whether the label itself was hidden; isVisible() would also be false
    // whenever the page is not on screen.
    if (hint->isHidden())
        return VkRowMark::None;
    if (row == UserRow)
        return hint->text().isEmpty() ? VkRowMark::None : VkRowMark::Invalid;
    const QString grey = VkGreyHint(QLatin1String(row == NewRow ? "Msg_newpwd" : "Msg_newpwdconfirm"));
    return hint->text() == grey ? VkRowMark::None : VkRowMark::Invalid;
}

// ---------------------------------------------------------------- OK and Cancel

void VkUserMgrPage::OnBtnOk()
{
    const bool addMode = m_addMode, deleteMode = m_deleteMode;
    QString done;
    if (addMode) {
        // Only the first empty field gets a message. Fields that are filled but invalid already
        // show their hints from the checks. On an untouched form this turns the name row red and
        // leaves both password rows grey.
        if (!m_valid[UserRow] || !m_valid[NewRow] || !m_valid[ConfirmRow]) {
            if (m_edits[UserRow]->text().isEmpty()) {
                m_valid[UserRow] = false;
                m_hints[UserRow]->setText(VkRedHint(QStringLiteral("Msg_userempty")));
                m_hints[UserRow]->show();
            } else if (m_edits[NewRow]->text().isEmpty()) {
                m_hints[NewRow]->setText(VkRedHint(QStringLiteral("Msg_pwdempty")));
                m_hints[NewRow]->show();
            } else if (m_edits[ConfirmRow]->text().isEmpty()) {
                m_hints[ConfirmRow]->setText(VkRedHint(QStringLiteral("Msg_pwdconfirmerr")));
                m_hints[ConfirmRow]->show();
            }
            update();
            return;
        }
        const QString name = m_edits[UserRow]->text();
        // Taken before the reload, since ShowRights at the end sets the boxes anew from stored
        // rights.
        const int rights = GetCheckedRights();
        m_session->SetUserProperty(VkSessionMgr::VkUserProperty(name, m_edits[NewRow]->text(), rights));
        AddLog(T("T_logadduser"), UserAndRights(name, rights), m_session->GetCurrentUser());
        SetAddMode(false);
        LoadUserList();
        // LoadUserList has selected the logged-in user; choosing the new one makes ShowRights
        // below display the account just added.
        m_userList->SetCurrentText(name);
        done = T("Msg_addusersucceed");
    } else if (deleteMode) {
        // Read before the reload, which changes the selection.
        const QString id = m_userList->GetCurrentText();
        m_session->RemoveUser(id);
        SetDeleteMode(false);
        LoadUserList();
        // The store refuses silently (no right, or the user logged in); say so instead of
        // reporting a deletion that did not happen.
        const bool removed = !m_session->HasUser(id);
        if (removed)
            AddLog(T("T_logdeleteuser"), id, m_session->GetCurrentUser());
        done = removed ? T("Msg_deleteusersucceed") : T("Msg_nopermission");
    } else {
        const QString id = m_userList->GetCurrentText();
        const QString current = m_session->GetCurrentUser();
        // Outside the two modes OK changes rights, which only "admin" may do and only for other
        // users; otherwise it does nothing and shows no notice.
        if (id == kAdmin || current != kAdmin)
            return;
        if (!CurrentMayAddDelete()) {
            VkSettingsNotice(this, T("Msg_nopermission"));
            return;
        }
        const int rights = GetCheckedRights();
        m_session->SetUserRights(id, rights);
        AddLog(T("T_logmodifyuser"), UserAndRights(id, rights), current);
        done = T("Msg_setsucceed");
    }
    // Reads the rights back from the session, so the boxes show what is stored for the selected
    // user rather than what was ticked.
    ShowRights(m_userList->GetCurrentText());
    VkSettingsNotice(this, done);
}

// Leaves the active mode without storing anything. For "admin" it also puts back the stored rights
// of the selected user, undoing boxes ticked but not confirmed.
void VkUserMgrPage::OnBtnCancel()
{
    if (m_addMode)
        SetAddMode(false);
    if (m_deleteMode)
        SetDeleteMode(false);
    if (m_session->GetCurrentUser() == kAdmin)
        ShowRights(m_userList->GetCurrentText());
}

// ---------------------------------------------------------------- events

void VkUserMgrPage::showEvent(QShowEvent *e)
{
    SetTexts();
    // Both modes are left before the list is enabled or disabled for the current user, because
    // leaving either one unlocks it.
    if (m_addMode)
        SetAddMode(false);
    if (m_deleteMode)
        SetDeleteMode(false);
    const QString current = m_session->GetCurrentUser();
    // The two buttons stay pressable for everyone: a refusal says why (no right, or no user
    // that may be deleted), where a disabled button looked the same and did nothing.
    m_userList->setEnabled(current == kAdmin);
    // Shows the logged-in user's own rights, with the boxes locked.
    const int rights = m_session->GetUserRights(current);
    for (int i = 0; i < kRightBoxes; ++i) {
        m_rights[i]->setChecked(rights & RightBit(i));
        m_rights[i]->setEnabled(false);
    }
    m_selectAll->setEnabled(false);
    LoadUserList();
    QWidget::showEvent(e);
}

// Only OK and Cancel follow the page size; the other widgets keep the places given by the
// constructor and PlaceBoxes.
void VkUserMgrPage::resizeEvent(QResizeEvent *e)
{
    const int w = width(), h = height();
    VkPlaceOkCancel(m_ok, m_cancel, w, h);
    QWidget::resizeEvent(e);
}

// Paints what is not a widget: headings, captions, rules and row marks. The layout is chosen by
// the mode flags, so code that changes them or m_valid has to call update().
void VkUserMgrPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    VkPaintPageBody(p, w, h);
    QFont heading = p.font(), caption = p.font();
    heading.setPixelSize(18);
    caption.setPixelSize(16);
    const int align = Qt::AlignLeft | Qt::AlignVCenter;
    auto drawHeading = [&](const QRect &r, int lineY) {
        p.setFont(heading);
        p.setPen(QColor(kVkHeading));
        p.drawText(r, align, T("T_priorityset"));
        p.fillRect(QRect(120, lineY, w - 140, 2), QColor(kVkPageLine));
    };
    if (m_addMode) {
        p.setFont(heading);
        p.setPen(QColor(kVkHeading));
        p.drawText(QRect(20, 50, 100, 30), align, T("T_adduser"));
        p.fillRect(QRect(120, 64, w - 140, 2), QColor(kVkPageLine));
        p.setFont(caption);
        p.setPen(Qt::black);
        // In the order of the Row values, as the same index picks the caption, the height and the
        // mark.
        const char *const captions[3] = {"T_username", "T_newpwd", "T_newpwdconfirm"};
        for (int i = 0; i < 3; ++i) {
            p.drawText(QRect(20, kRowY[i], 100, 30), align, T(captions[i]));
            // The mark sits in the gap between the edit, which ends at x = 420, and the hint,
            // which starts at 457.
            VkDrawRowMark(p, 435, kRowY[i] + 6, RowMark(Row(i)), m_pixCorrect, m_pixInvalid);
        }
        drawHeading(QRect(20, 214, 100, 30), 228);
    } else if (m_deleteMode) {
        p.setFont(heading);
        p.setPen(Qt::red);
        p.drawText(QRect(20, 70, w - 20, 30), align, T("T_suretodeleteuser"));
        drawHeading(QRect(20, 130, 80, 30), 144);
    } else {
        drawHeading(QRect(20, 50, 80, 30), 64);
    }
}
