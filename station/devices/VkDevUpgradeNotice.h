// The banner a device tile shows over itself while its camera is being upgraded.
#pragma once

#include <QWidget>

class VkDevUpgradeNotice : public QWidget {
    Q_OBJECT
public:
    // 200 x 30 at (15, 82) of the tile.
    explicit VkDevUpgradeNotice(QWidget *parentTile);

    // true: "collection failed", false: "upgrading".
    void SetCollectFailed(bool failed);
    bool IsCollectFailed() const { return m_collectFailed; }
    QString Text() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool m_collectFailed = false;
};
