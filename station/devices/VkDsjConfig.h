// Settings of one USB camera (password, ID, clock, serial), opened from a tile's menu. The
// panel owns one, sets the camera before each opening and hides it when the camera leaves.
#pragma once

#include "VkButtons.h"
#include "VkWrappers.h"

#include <QDialog>
#include <QString>

class VkDsjConfig : public QDialog {
    Q_OBJECT
public:
    explicit VkDsjConfig(QWidget *parent);

    void SetSkinPath(const QString &dir);
    void SetDevId(int devNo) { m_devNo = devNo; }
    int GetDevId() const { return m_devNo; }
    void SetIndex(int slot) { m_index = slot; }
    int GetIndex() const { return m_index; }
    // 1 or 2 from the camera's model and version; -1 until set.
    void SetCapability(int capability) { m_capability = capability; }
    int GetCapability() const { return m_capability; }

public slots:
    void OnBtnClose();

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    int m_devNo = 0;
    int m_index = -1;
    int m_capability = -1;
    XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45> *m_close;
};
