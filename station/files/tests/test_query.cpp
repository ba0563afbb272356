// The record query thread on fixture databases: search filters, the row hand-over, deletion
// of exactly the chosen files, and case information with its upload marks.
#include "FilesEnv.h"

#include <QFileInfo>

namespace {

// Every Row() fixture carries these two times. They lie inside the window that Search() sets, 9
// March 00:00:00 to 11 March 23:59:59, so the date never excludes such a row and only the filter
// under test decides.
const QString kDay = "2026-03-10 10:00:00";
const QString kDayEnd = "2026-03-10 10:05:00";

// The parameters are ordered by how often tests set them, not by field: status comes last here but
// goes into RowSpec right after the device. The braces fill the fields by position, so a new or
// moved field in RowSpec shifts the values.
RowSpec Row(const QString &path, const QString &name, int type = 0, const QString &memo = "",
            const QString &code = "", const QString &police = "Li", int status = 0)
{
    return {path, name, type, kDay, kDayEnd, "DEV1", status, code, memo, police};
}

class QueryTest : public FilesEnv {
protected:
    // Runs one search on a fresh thread and returns only the file names, sorted, so callers
    // compare which rows were found and not their order. Tests that care about order or other
    // fields read results afterwards.
    QStringList Search(int type, bool important = false, const QString &code = "", const QString &memo = "",
                       const QString &police = QString())
    {
        auto q = NewThread();
        const int s[6] = {2026, 3, 9, 0, 0, 0}, e[6] = {2026, 3, 11, 23, 59, 59};
        q->SetCondition(type, s, e);
        q->SetImportantOnly(important);
        q->SetCaseCode(code);
        q->SetCaseMemo(memo);
        // A null QString, the default, leaves the officer filter unset; an empty but non-null text
        // would still be handed to the thread.
        if (!police.isNull())
            q->SetPoliceName(police);
        Run(*q, QueryThread::TaskSearch);
        QStringList names;
        for (const FileRecord &r : results)
            names << r.FileName;
        names.sort();
        return names;
    }
};

TEST_F(QueryTest, FiltersSelectTheRightRows)
{
    // The search type is not the stored type: 0 finds stored types 0 and 1, 1 finds 9, 2 finds 2
    // and 18, and 3 finds all five of these. Types 3 and 4 are stored here to show that no search
    // lists them.
    AddRows({Row("/v/a.dav", "a.dav", 0, "red car"), Row("/v/b.dav", "bZ.dav", 1, "blue"),
             Row("/v/c.jpg", "c.jpg", 9, "red"), Row("/v/d.wav", "d_IMP.wav", 2), Row("/v/e.wav", "e.wav", 18),
             Row("/v/f.x", "f.x", 3), Row("/v/g.x", "g.x", 4), Row("/v/h.dav", "h.dav", 0, "", "AB12", "Wang")});
    struct Case {
        const char *what;
        int type;
        bool important;
        QString code, memo, police;
        QStringList want;
    } cases[] = {
        {"video", 0, false, "", "", QString(), {"a.dav", "bZ.dav", "h.dav"}},
        {"pictures", 1, false, "", "", QString(), {"c.jpg"}},
        {"audio", 2, false, "", "", QString(), {"d_IMP.wav", "e.wav"}},
        {"all types never lists 3 or 4", 3, false, "", "", QString(),
         {"a.dav", "bZ.dav", "c.jpg", "d_IMP.wav", "e.wav", "h.dav"}},
        {"important only", 3, true, "", "", QString(), {"bZ.dav", "d_IMP.wav"}},
        {"case code part", 3, false, "B1", "", QString(), {"h.dav"}},
        {"note words any", 3, false, "", "car blue", QString(), {"a.dav", "bZ.dav"}},
        {"double blank matches no extra rows", 3, false, "", "car  blue", QString(), {"a.dav", "bZ.dav"}},
        {"officer", 3, false, "", "", "Wang", {"h.dav"}},
        {"quote in a value is data", 3, false, "x' or '1'='1", "", QString(), {}},
    };
    // Two cases guard the building of the condition. Splitting "car  blue" at blanks can leave an
    // empty word, which as a pattern would match every note and bring in c.jpg. The quoted case
    // code would list every row if it were pasted into the SQL text, so nothing may come back.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Search(c.type, c.important, c.code, c.memo, c.police), c.want);
    }
}

TEST_F(QueryTest, RowsAreReadByPositionAndHandedOverOneByOne)
{
    // The older row is added first and must come out second. Its path column joins a local and a
    // remote location with a semicolon, and only the part before it may reach FilePath. The end
    // time "bad" must not cost the other row its place in the list.
    AddRows({{"/v/up.dav;oss://bucket/up.dav", "up.dav", 0, "2026-03-10 08:01:02", "2026-03-10 08:09:03", "D",
              2, "C9", "note", "Li"},
             {"/v/late.dav", "late.dav", 0, "2026-03-10 09:00:00", "bad", "D", 1, "", "", "Li"}});
    Search(0);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(rows, (QList<int>{0, 1}));
    // Newest first; the remote location never reaches the local path.
    EXPECT_EQ(results[0].FileName, "late.dav");
    EXPECT_EQ(results[1].FilePath, "/v/up.dav");
    EXPECT_EQ(results[1].UploadStatus, 2);
    EXPECT_EQ(results[1].CaseCode, "C9");
    EXPECT_EQ(results[1].CaseMemo, "note");
    EXPECT_EQ(results[1].FileSize, 1048576);
    EXPECT_EQ(results[1].Stored, 1);
    const int want[6] = {2026, 3, 10, 8, 1, 2};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(results[1].Start[i], want[i]);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(results[0].End[i], 0) << "a text that is no time reads 0";
}

TEST_F(QueryTest, SearchStopsAtFiveThousandRows)
{
    // Counting from 0 to 5002 makes 5003 rows, just over the limit. The insert names no columns,
    // so its values must match the Records table in number and order. All rows share one time, so
    // only the counts are checked.
    Query(QString("with recursive n(i) as (select 0 union all select i + 1 from n where i < 5002) "
                  "insert into Records select '/v/' || i || '.dav', i || '.dav', 0, 1, '%1', '%1', 'D', 0, '', '', '', "
                  "0, '', '' from n;")
              .arg(kDay));
    Search(0);
    EXPECT_EQ(results.size(), QueryThread::kMaxRows);
    EXPECT_EQ(rows.size(), QueryThread::kMaxRows);
}

TEST_F(QueryTest, EmptyResultEndsWithoutRows)
{
    bool done = false;
    auto q = NewThread();
    // Connected without a receiver object, the lambda runs directly in the thread that emits the
    // signal; done is read only after Run has returned.
    QObject::connect(q.get(), &QueryThread::NotifyAllLoaderDown, [&] { done = true; });
    const int s[6] = {2026, 3, 9, 0, 0, 0}, e[6] = {2026, 3, 11, 23, 59, 59};
    q->SetCondition(0, s, e);
    Run(*q, QueryThread::TaskSearch);
    QCoreApplication::processEvents();
    EXPECT_TRUE(rows.isEmpty());
    EXPECT_TRUE(done);
}

TEST_F(QueryTest, DeleteRemovesOnlyTheChosenFilesWhateverThePathHolds)
{
    // All five files are handed over for deletion, but two must survive: the name with Z before
    // the extension and the one with "_imp". "x_Imp.dav" does go, so the spelling's case matters
    // here.
    struct Case {
        const char *rel;
        const char *name;
        bool deleted;
    } cases[] = {
        {"DEV1/20260310/a_1.dav", "a_1.dav", true},
        {"DEV1/20260310/it's 100%.dav", "it's 100%.dav", true},
        {"DEV1/20260311/x_Imp.dav", "x_Imp.dav", true},
        {"DEV1/20260312/aZ.dav", "aZ.dav", false},
        {"DEV1/20260312/x_imp.dav", "x_imp.dav", false},
    };
    QList<FileRecord> doomed;
    QList<RowSpec> specs;
    for (const Case &c : cases) {
        const QString full = MakeFile(c.rel);
        specs << Row(full, c.name);
        FileRecord r;
        r.FilePath = full;
        r.FileName = c.name;
        doomed << r;
    }
    // Neighbours a LIKE prefix would catch: "_" and "%" as wildcards, and a longer name.
    const QString save = world.file("save/DEV1/20260310/");
    specs << Row(save + "aX1.dav", "aX1.dav") << Row(save + "a_1.dav.bak", "a_1.dav.bak")
          << Row(save + "it's 100%.dav;oss://remote", "it's 100%.dav");
    MakeFile("DEV1/20260310/aX1.dav");
    AddRows(specs);
    QDir().mkpath(world.file("Snapshot"));
    // An empty file is enough, since only its existence is checked; its name is the one
    // SnapshotPathFor gives for a_1.dav.
    QFile snap(world.file("Snapshot/a_1.bmp"));
    snap.open(QIODevice::WriteOnly);
    snap.close();

    auto q = NewThread();
    q->SetOperator("admin");
    q->SetFilesToDelete(doomed);
    Run(*q, QueryThread::TaskDelete);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(QFileInfo::exists(world.file(QString("save/") + c.rel)), !c.deleted);
        // For "it's 100%.dav" two rows exist, one with a remote location after the path, and a
        // count of 0 needs both gone. The apostrophe is why the name passes through Quote.
        EXPECT_EQ(Query(QString("select count(*) from Records where FileName = %1;").arg(Quote(c.name))),
                  c.deleted ? "0" : "1");
    }
    EXPECT_EQ(Query("select FileName from Records where FileName in ('aX1.dav','a_1.dav.bak') order by 1;"),
              "aX1.dav\na_1.dav.bak");
    EXPECT_FALSE(QFileInfo::exists(world.file("Snapshot/a_1.bmp")));
    // The emptied day folder goes, its device folder stays; a folder with files stays.
    EXPECT_FALSE(QFileInfo::exists(world.file("save/DEV1/20260311")));
    // Both chosen files in this folder are deleted, so the neighbour aX1.dav is what keeps it. Had
    // a wildcard match removed that file too, the folder could have gone with it.
    EXPECT_TRUE(QFileInfo::exists(world.file("save/DEV1/20260310")));
    EXPECT_TRUE(QFileInfo::exists(world.file("save/DEV1")));
}

TEST_F(QueryTest, SnapshotNamesStayInTheirFolder)
{
    // Only the last part of a name counts, after either kind of slash, so "sub\..\y.dav" gives
    // y.bmp. Video extensions become .bmp in either case, d.jpg keeps its own, and a name with
    // nothing usable left gives an empty path.
    const QString dir = QDir::cleanPath(world.path() + "/Snapshot/");
    struct Case {
        QString name, want;
    } cases[] = {
        {"a.dav", dir + "/a.bmp"},          {"b.mp4", dir + "/b.bmp"},         {"c.MP4", dir + "/c.bmp"},
        {"d.jpg", dir + "/d.jpg"},          {"../../etc/x.dav", dir + "/x.bmp"}, {"..", ""},
        {"sub\\..\\y.dav", dir + "/y.bmp"}, {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SnapshotPathFor(c.name), c.want) << c.name.toStdString();
}

TEST_F(QueryTest, EditWritesCaseTextsAndUploadMarks)
{
    // The stored status and the mark pick the new status: 3 becomes 4 with the mark and 5 without
    // it. For status 0 automatic upload matters as well: marked, it becomes 1 with it on and stays
    // 0 with it off.
    struct Case {
        int stored;
        bool mark;
        int autoUpload;
        int want;
    } cases[] = {{0, true, 1, 1}, {0, true, 0, 0}, {0, false, 1, 0}, {1, false, 0, 1}, {2, false, 0, 6},
                 {3, true, 1, 4}, {3, false, 1, 5}, {4, false, 0, 4}, {5, true, 1, 4}, {6, true, 1, 6},
                 {7, true, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("status %1 mark %2 auto %3").arg(c.stored).arg(c.mark).arg(c.autoUpload).toStdString());
        Query("delete from Records;");
        // The record edited below holds only the local path, so the row must be found despite its
        // remote suffix. The second row would be hit as well if "_" acted as a wildcard.
        AddRows({Row("/v/a_1.dav;oss://r", "a.dav", 0, "old", "OLD", "Li", c.stored), Row("/v/aX1.dav", "n.dav")});
        results.clear();
        FileRecord r;
        r.FilePath = "/v/a_1.dav";
        r.FileName = "a.dav";
        results << r;
        session->SetAutoUpload(c.autoUpload);
        auto q = NewThread();
        // Index 5 lies past the single result and must be skipped without harm. The three empty
        // texts must overwrite the old ones, so "OLD" and "old" are gone from the row afterwards.
        q->SetEditInfo({0, 5}, results, c.mark, "", "", "");
        QStringList renamed;
        QObject::connect(q.get(), &QueryThread::EntryRenamed, [&](int, const QString &n) { renamed << n; });
        Run(*q, QueryThread::TaskEdit);
        QCoreApplication::processEvents();
        EXPECT_EQ(Query("select UploadStatus, CaseCode, CaseAddr, CaseMemo, FileName from Records where "
                        "FilePath = '/v/a_1.dav;oss://r';"),
                  QString("%1||||%2").arg(c.want).arg(c.mark ? "aZ.dav" : "a.dav"));
        EXPECT_EQ(renamed, c.mark ? QStringList{"aZ.dav"} : QStringList{});
        EXPECT_EQ(Query("select FileName, CaseCode from Records where FilePath = '/v/aX1.dav';"), "n.dav|");
    }
}

TEST_F(QueryTest, MarkingKeepsNamesThatAreAlreadyImportant)
{
    // A small z already counts as the mark, so az.dav does not become azZ.dav; a.jpg gets its Z
    // before the extension.
    struct Case {
        QString name, want;
    } cases[] = {{"az.dav", "az.dav"}, {"a.jpg", "aZ.jpg"}, {"bZ.mp4", "bZ.mp4"}};
    for (const Case &c : cases) {
        Query("delete from Records;");
        AddRows({Row("/v/" + c.name, c.name)});
        results.clear();
        FileRecord r;
        r.FilePath = "/v/" + c.name;
        // FileName stays empty in this record, so the expected names cannot come from it.
        results << r;
        auto q = NewThread();
        q->SetEditInfo({0}, results, true, "N1", "P", "note");
        Run(*q, QueryThread::TaskEdit);
        EXPECT_EQ(Query("select FileName, CaseCode, CaseAddr, CaseMemo from Records;"), c.want + "|N1|P|note");
    }
}

} // namespace
