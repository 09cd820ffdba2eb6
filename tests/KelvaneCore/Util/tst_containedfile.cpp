// Files below a folder an agent can write: links the agent put on the way are never followed,
// whatever the operation, and what the agent marked setuid or setgid loses the bit.
#include "Util/ContainedFile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace kelvane;

namespace {

// A worktree and, beside it, the host's own files that a link from the worktree points at.
struct ContainedRig
{
    QTemporaryDir dir;
    QString root;
    QString outside;

    ContainedRig()
    {
        root = dir.filePath(QStringLiteral("worktree"));
        outside = dir.filePath(QStringLiteral("host"));
        QDir().mkpath(root + QStringLiteral("/sub"));
        QDir().mkpath(outside);
        put(outside + QStringLiteral("/bashrc"), "host's own\n");
        put(root + QStringLiteral("/sub/file.txt"), "inside\n");
    }
    static void put(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
    }
    [[nodiscard]] static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }
    [[nodiscard]] QString in(const QString &name) const { return root + QLatin1Char('/') + name; }
    // Places what the guest would: "name -> target", targets relative to the host folder.
    void place(const QString &spec) const
    {
        const QStringList parts = spec.split(QStringLiteral(" -> "));
        const QString target = parts[1].startsWith(QLatin1Char('@')) ? outside + QLatin1Char('/') + parts[1].mid(1)
                                                                       : parts[1];
        QFile::remove(in(parts[0]));
        QDir(in(parts[0])).removeRecursively();
        if (!QFile::link(target, in(parts[0])))
            qFatal("cannot make the link");
    }
};

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

} // namespace

class TestContainedFile final : public QObject
{
    Q_OBJECT

private slots:
    // A write replaces what is at the name, never what a link there points to; a folder on the
    // way that is a link stops it.
    void writesNeverFollowLinks_data()
    {
        QTest::addColumn<QString>("link");   // what the guest placed; empty: nothing
        QTest::addColumn<QString>("target"); // what the host writes, below the root
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("outsideFile"); // in the host folder, never changed or created

        QTest::newRow("plain file") << "" << "sub/file.txt" << true << "bashrc";
        QTest::newRow("new file") << "" << "sub/new.txt" << true << "bashrc";
        QTest::newRow("link to a host file") << "sub/file.txt -> @bashrc" << "sub/file.txt" << true << "bashrc";
        QTest::newRow("dangling link") << "sub/file.txt -> @autostart.desktop" << "sub/file.txt" << true
                                       << "autostart.desktop";
        QTest::newRow("folder on the way is a link") << "sub -> @" << "sub/bashrc" << false << "bashrc";
        QTest::newRow("dots out of the root") << "" << "../host/bashrc" << false << "bashrc";
    }
    void writesNeverFollowLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(bool, written);
        QFETCH(QString, outsideFile);
        ContainedRig rig;
        if (!link.isEmpty())
            rig.place(link);
        const QString outside = rig.outside + QLatin1Char('/') + outsideFile;
        const QByteArray before = ContainedRig::contents(outside);

        const Result<ContainedFile::Entry> wrote = ContainedFile::write(rig.root, rig.in(target), "user's text\n");
        QCOMPARE(wrote.ok(), written);
        QCOMPARE(ContainedRig::contents(outside), before);
        if (written) {
            QVERIFY(S_ISREG(modeOf(rig.in(target))));
            QCOMPARE(ContainedRig::contents(rig.in(target)), QByteArray("user's text\n"));
            QCOMPARE(ContainedFile::inspect(rig.root, rig.in(target)).inode, wrote->inode);
        } else {
            QVERIFY(!wrote.error().isEmpty());
        }
        // No temporary is left beside it either way.
        QCOMPARE(QDir(rig.in(QStringLiteral("sub"))).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".file")),
                 QStringList{});
    }

    // Reads and the look at an entry tell a link for what it is.
    void readsAndInspectionSeeLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("detail"); // the link's target, or where the walk stopped

        using Kind = ContainedFile::Entry::Kind;
        QTest::newRow("regular") << "" << "sub/file.txt" << true << int(Kind::file) << "";
        QTest::newRow("missing") << "" << "sub/none.txt" << false << int(Kind::missing) << "";
        QTest::newRow("missing folder") << "" << "none/x.txt" << false << int(Kind::missing) << "";
        QTest::newRow("folder") << "" << "sub" << false << int(Kind::folder) << "";
        QTest::newRow("link to a host file") << "sub/file.txt -> @bashrc" << "sub/file.txt" << false
                                             << int(Kind::link) << "@bashrc";
        QTest::newRow("link in the way") << "sub -> @" << "sub/bashrc" << false << int(Kind::unreachable) << "sub";
    }
    void readsAndInspectionSeeLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, path);
        QFETCH(bool, readable);
        QFETCH(int, kind);
        QFETCH(QString, detail);
        ContainedRig rig;
        if (!link.isEmpty())
            rig.place(link);
        const Result<QByteArray> read = ContainedFile::read(rig.root, rig.in(path));
        QCOMPARE(read.ok(), readable);
        if (readable)
            QCOMPARE(*read, QByteArray("inside\n"));
        const ContainedFile::Entry entry = ContainedFile::inspect(rig.root, rig.in(path));
        QCOMPARE(int(entry.kind), kind);
        if (entry.kind == ContainedFile::Entry::Kind::link)
            QCOMPARE(entry.linkTarget, rig.outside + QLatin1Char('/') + detail.mid(1));
        if (entry.kind == ContainedFile::Entry::Kind::unreachable)
            QCOMPARE(entry.blockedAt, rig.in(detail));
    }

    // Removing, renaming and copying act on the entries themselves: a link inside a removed or
    // copied folder goes or is copied as a link, its target untouched.
    void treeOperationsKeepToTheRoot()
    {
        ContainedRig rig;
        rig.place(QStringLiteral("sub/escape -> @"));
        QVERIFY(ContainedFile::copy(rig.root, rig.in(QStringLiteral("sub")), rig.in(QStringLiteral("copy"))).ok());
        QVERIFY(QFileInfo(rig.in(QStringLiteral("copy/escape"))).isSymLink());
        QCOMPARE(ContainedRig::contents(rig.in(QStringLiteral("copy/file.txt"))), QByteArray("inside\n"));
        QVERIFY(!ContainedFile::copy(rig.root, rig.in(QStringLiteral("sub")), rig.in(QStringLiteral("copy"))).ok());

        QVERIFY(!ContainedFile::rename(rig.root, rig.in(QStringLiteral("copy")), rig.in(QStringLiteral("sub"))).ok());
        QVERIFY(ContainedFile::rename(rig.root, rig.in(QStringLiteral("copy")), rig.in(QStringLiteral("moved"))).ok());
        QVERIFY(!ContainedFile::rename(rig.root, rig.in(QStringLiteral("moved")), rig.outside + QStringLiteral("/x")).ok());

        QVERIFY(ContainedFile::remove(rig.root, rig.in(QStringLiteral("moved"))).ok());
        QVERIFY(ContainedFile::remove(rig.root, rig.in(QStringLiteral("sub"))).ok());
        QVERIFY(!QFileInfo::exists(rig.in(QStringLiteral("sub"))));
        QCOMPARE(ContainedRig::contents(rig.outside + QStringLiteral("/bashrc")), QByteArray("host's own\n"));

        rig.place(QStringLiteral("link -> @"));
        QVERIFY(!ContainedFile::makeFolders(rig.root, rig.in(QStringLiteral("link/made"))).ok());
        QVERIFY(!QFileInfo::exists(rig.outside + QStringLiteral("/made")));
        QVERIFY(ContainedFile::makeFolders(rig.root, rig.in(QStringLiteral("a/b/c"))).ok());
        QVERIFY(QFileInfo(rig.in(QStringLiteral("a/b/c"))).isDir());
    }

    // A copy never reaches into itself, and a tree as deep as the walk goes copies whole (each
    // level of the walk once held its own 64 KiB buffer on the stack).
    void copyStaysOutOfItself_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("depth"); // folders below "sub/deep" made first
        QTest::addColumn<bool>("copies");
        QTest::newRow("into itself") << "sub" << "sub/copy" << 0 << false;
        QTest::newRow("deep into itself") << "sub" << "sub/deep/d/copy" << 3 << false;
        QTest::newRow("onto itself") << "sub" << "sub/." << 0 << false;
        QTest::newRow("beside it, a name it begins") << "sub" << "subcopy" << 0 << true;
        QTest::newRow("a tree as deep as the walk goes") << "sub" << "copy" << 127 << true;
    }
    void copyStaysOutOfItself()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, depth);
        QFETCH(bool, copies);

        ContainedRig rig;
        QString deep = QStringLiteral("sub/deep");
        for (int i = 0; i < depth; ++i)
            deep += QStringLiteral("/d");
        QVERIFY(QDir().mkpath(rig.in(deep)));
        ContainedRig::put(rig.in(deep + QStringLiteral("/leaf.txt")), "leaf\n");

        const Result<> copied = ContainedFile::copy(rig.root, rig.in(from), rig.in(to));
        QCOMPARE(copied.ok(), copies);
        if (!copies) {
            QVERIFY(copied.error().contains(QStringLiteral("into itself")));
            QVERIFY(!QFileInfo::exists(rig.in(to)) || QFileInfo(rig.in(to)) == QFileInfo(rig.in(from)));
            return;
        }
        QCOMPARE(ContainedRig::contents(rig.in(to + deep.mid(3) + QStringLiteral("/leaf.txt"))), QByteArray("leaf\n"));
        QCOMPARE(ContainedRig::contents(rig.in(to + QStringLiteral("/file.txt"))), QByteArray("inside\n"));
    }

    // What the guest marked setuid or setgid loses the bit, deep in the tree too; a folder keeps
    // its setgid, and a host file a link points at keeps its mode.
    void setIdBitsAreStripped()
    {
        ContainedRig rig;
        QDir().mkpath(rig.in(QStringLiteral("sub/deep")));
        ContainedRig::put(rig.in(QStringLiteral("sub/deep/tool")), "#!/bin/sh\n");
        QVERIFY(::chmod(QFile::encodeName(rig.in(QStringLiteral("sub/deep/tool"))).constData(), 06755) == 0);
        QVERIFY(::chmod(QFile::encodeName(rig.in(QStringLiteral("sub/file.txt"))).constData(), 02644) == 0);
        QVERIFY(::chmod(QFile::encodeName(rig.in(QStringLiteral("sub"))).constData(), 02775) == 0);
        const QByteArray host = QFile::encodeName(rig.outside + QStringLiteral("/bashrc"));
        QVERIFY(::chmod(host.constData(), 04755) == 0);
        rig.place(QStringLiteral("sub/escape -> @bashrc"));

        QCOMPARE(ContainedFile::stripSetIds(rig.root, rig.root), qsizetype(2));
        QCOMPARE(modeOf(rig.in(QStringLiteral("sub/deep/tool"))) & 07777, mode_t(0755));
        QCOMPARE(modeOf(rig.in(QStringLiteral("sub/file.txt"))) & 07777, mode_t(0644));
        QCOMPARE(modeOf(rig.in(QStringLiteral("sub"))) & 07777, mode_t(02775));
        QCOMPARE(modeOf(QFile::decodeName(host)) & 07777, mode_t(04755));
        QCOMPARE(ContainedFile::stripSetIds(rig.root, rig.root), qsizetype(0));
    }
};

QTEST_MAIN(TestContainedFile)
#include "tst_containedfile.moc"
