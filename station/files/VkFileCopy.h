// Copies the marked files of the file page into a folder the user chose, on its own thread,
// telling how far it has come.
#pragma once

#include <QAtomicInt>
#include <QStringList>
#include <QThread>

class VkFileCopier : public QThread {
    Q_OBJECT
public:
    explicit VkFileCopier(QObject *parent = nullptr);
    ~VkFileCopier() override;

    // Copies sources into dir; false while an earlier copy still runs. Each copied file is
    // an operation-log row with user as its operator.
    bool Start(const QStringList &sources, const QString &dir, const QString &user = QString());
    void Cancel() { requestInterruption(); }

signals:
    // Files finished so far of all, bytes written so far of all.
    void Progress(int files, int totalFiles, qint64 bytes, qint64 totalBytes);
    // copied: files now in the folder; skipped: the folder already held a file of that name, or
    // the source could not be read or the copy failed.
    void Done(int copied, int skipped);

protected:
    void run() override;

private:
    bool CopyOne(const QString &src, const QString &dst, qint64 &bytes, qint64 totalBytes, int files, int totalFiles);

    // Set by Start before the thread starts, then only read by it.
    QStringList m_sources;
    QString m_dir;
    QString m_user;
};
