// Settings page for where recordings are stored and where they are uploaded: save folders,
// overwrite, log months, platform address and station number, upload choice and hour,
// cloud store address and account.
#pragma once

#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkLineEdit.h"
#include "VkWrappers.h"

#include <QWidget>

class VkSessionMgr;

class VkStorageMgrPage : public QWidget {
    Q_OBJECT
public:
    using Button = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;
    using Combo = XGlowingWidgetWrapper<VkComboBox, kVkGlowBlue, 0, 45>;

    VkStorageMgrPage(QWidget *parent, VkSessionMgr *session);
    void SetSkinPath(const QString &skin);

    // The platform address rule: four parts split at ".", the first a non-zero decimal
    // number, the other three not empty (so "10.1.1.5:8080" passes).
    static bool IsFourPartAddress(const QString &address);
    // Folds separators and slashes of a ";"-separated list of folders and drops a final ";".
    static QString NormalizeSavePath(QString path);

    VkLineEdit *SavePathEdit() const { return m_savePath; }
    VkCheckBox *OverWriteBox() const { return m_overWrite; }
    VkCheckBox *ConvertBox() const { return m_convert; }
    VkLineEdit *LogMonthsEdit() const { return m_logMonths; }
    VkLineEdit *PlatformEdit() const { return m_svrIp; }
    VkLineEdit *StationEdit() const { return m_station; }
    VkComboBox *UploadChoice() const { return m_upload; }
    VkLineEdit *StartHourEdit() const { return m_timeFrom; }
    VkLineEdit *EndHourEdit() const { return m_timeTo; }
    VkLineEdit *CloudIpEdit() const { return m_cloudIp; }
    VkLineEdit *CloudPortEdit() const { return m_cloudPort; }
    VkLineEdit *CloudUserEdit() const { return m_cloudUser; }
    VkLineEdit *CloudPasswordEdit() const { return m_cloudPwd; }
    VkLineEdit *SimulatorUserEdit() const { return m_simUser; }
    VkLineEdit *SimulatorPasswordEdit() const { return m_simPwd; }
    VkLineEdit *SecurityKeyEdit() const { return m_securityKey; }
    VkPushButton *ChooserButton() const { return m_chooser; }
    VkPushButton *OkButton() const { return m_ok; }
    VkPushButton *CancelButton() const { return m_cancel; }

signals:
    void UpdateStorageStatus();

public slots:
    void OnBtnFileChooser();
    void OnBtnOk();
    void OnBtnCancel();

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    // The last loaded or saved value of every row.
    struct Values {
        QString savePath;
        bool overWrite = false, ifConvert = false;
        QString svrIp, svrPort;
        int timeFrom = 0, timeTo = 0, upload = 0;
        QString securityKey;
        int logMonths = 0;
        QString cloudIp;
        int cloudPort = 0;
        QString cloudUser, cloudPwd;
        QString simUser, simPwd;
    };

    VkLineEdit *NewEdit(int x, int y, int width, int maxLength);
    void ShowValues(const Values &v);
    void LogChanges(const QString &path, int upload, int logMonths, const QString &cloudIp, int cloudPort,
                    int timeFrom);
    int UploadIndex() const;
    bool InRange(const VkLineEdit *edit) const;

    VkSessionMgr *m_session;
    Values m_saved;
    VkLineEdit *m_savePath;
    VkCheckBox *m_overWrite;
    VkLineEdit *m_logMonths;
    VkLineEdit *m_svrIp;
    VkLineEdit *m_station;
    Combo *m_upload;
    VkLineEdit *m_timeFrom;
    VkLineEdit *m_timeTo;
    VkLineEdit *m_cloudIp;
    VkLineEdit *m_cloudPort;
    VkLineEdit *m_cloudUser;
    VkLineEdit *m_securityKey;
    VkLineEdit *m_cloudPwd;
    VkLineEdit *m_simUser;
    VkLineEdit *m_simPwd;
    VkCheckBox *m_convert;
    Button *m_chooser;
    Button *m_ok;
    Button *m_cancel;
};
