/*
 * Keeps three dates apart: the one chosen, the one whose page is shown, and the one under the
 * mouse. Browsing changes the shown date, while choosing a day sets both it and the selected date.
 * The getters expose the view, rectangles and animation state; mouse events and the animated
 * Factor property drive the changes.
 */
#pragma once
// Self-drawn calendar with day, month and year views, sliding pages and zooming views.
#include <QDate>
#include <QPixmap>
#include <QRect>
#include <QWidget>

class QPainter;
class QPropertyAnimation;

class VkCalendar : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double Factor READ GetFactor WRITE SetFactor)
public:
    enum View { Years = 0, Months = 1, Days = 2 };

    explicit VkCalendar(QWidget* parent = nullptr);

    QDate GetSelectedDate() const { return m_dtSelected; }
    void SetSelectedDate(const QDate& d);
    static QString MonthName(int month);

    double GetFactor() const { return m_dFactor; }
    void SetFactor(double f);

    int GetView() const { return m_nView; }
    QDate GetShownDate() const { return m_dtShown; }
    QDate GetHoverDate() const { return m_dtHover; }
    int GetYearPage() const { return m_nYearPage; }
    bool IsAnimating() const { return m_bAnimating; }
    QRect GetHeaderRect() const { return m_rcHeader; }
    QRect GetBodyRect() const { return m_rcBody; }
    QRect GetLeftArrowRect() const { return m_rcLeft; }
    QRect GetRightArrowRect() const { return m_rcRight; }
    QPropertyAnimation* GetAnimation() const { return m_pAnimation; }
    QString TitleText() const;

    // YearAt and MonthAt give -1 outside the body; DateAt gives the shown date there.
    int YearAt(const QPoint& pt) const;
    int MonthAt(const QPoint& pt) const;
    QDate DateAt(const QPoint& pt) const;

signals:
    // Emitted only for a release on the day grid, after the selected date is set.
    void clicked(QDate date);

public slots:
    void OnAnimationDone();

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void PaintPage(QPainter& p, int view);
    void StartSlide(bool back);
    void StartZoom(bool coarser);
    void ClearHover();
    QRect ZoomCell() const;
    // Column and row of a point in a grid of the body; the few pixels past the last full
    // cell count as the last cell.
    QPoint GridCell(const QPoint& pt, int cols, int rows) const;

    QDate m_dtShown;
    QDate m_dtSelected;
    QDate m_dtHover;
    int m_nView = Days;
    // Pages of 12 years away from the one holding the selected year; negative is earlier.
    int m_nYearPage = 0;
    QRect m_rcHeader;
    bool m_bTitleHover = false;
    QRect m_rcBody;
    QRect m_rcLeft;
    bool m_bLeftHover = false;
    QRect m_rcRight;
    bool m_bRightHover = false;
    bool m_bBodyHover = false;
    double m_dFactor = 0.0;
    // A child of the calendar, which deletes it.
    QPropertyAnimation* m_pAnimation;
    bool m_bAnimating = false;
    QPixmap m_pixBefore;
    // Valid only once m_bAfterPainted is set; each animation start clears that flag.
    QPixmap m_pixAfter;
    bool m_bAfterPainted = false;
    bool m_bSlide = false;
    bool m_bSlideBack = false;
    bool m_bToCoarser = false;
    bool m_bToFiner = false;
};
