// What the window shows, written for a program that drives the station from outside (an
// automated run under a virtual display). Off unless the environment names a folder in
// VASKOR_UI_PROBE: then the state goes to "state.txt" there twice a second, with the screen
// places of the controls a driver clicks, and the lines appended to "commands.txt" there are
// taken as the user's actions for controls that carry no handle of their own.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class VaskorDlg;
class QWidget;
class QTextStream;

class VkUiProbe : public QObject {
    Q_OBJECT
public:
    // Null when the environment does not ask for it.
    static VkUiProbe *FromEnvironment(VaskorDlg *window);

    VkUiProbe(VaskorDlg *window, const QString &folder);

private:
    void Tick();
    void WriteState();
    void TakeCommands();
    void Run(const QString &command);
    void RunPageCommand(const QString &command);
    static void Place(QTextStream &out, const QString &name, const QWidget *w);

    VaskorDlg *m_window;
    QString m_folder;
    qint64 m_commandsRead = 0;
    QTimer m_timer;
};
