// SPDX-License-Identifier: GPL-3.0-or-later
// The manual pages: each holds every option its program's --help names (and, for a program
// with subcommands, every subcommand with the options of its own --help), its exit statuses
// and examples.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

QString Help(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments + QStringList{QStringLiteral("--help")});
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// The options a help text defines: the names at the start of its indented lines that begin
// with a dash, e.g. "-h, --help", "--com <N=DEVICE>", "-i,--id TEXT", "--device TEXT Excludes: --demo".
QStringList DefinedOptions(const QString& help) {
    static const QRegularExpression optionLine(QStringLiteral("^\\s+-"));
    static const QRegularExpression name(QStringLiteral("(?<![\\w-])--?[A-Za-z][\\w-]*"));
    QStringList options;
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        if (!optionLine.match(line).hasMatch())
            continue;
        for (auto it = name.globalMatch(line); it.hasNext();)
            options << it.next().captured();
    }
    options.removeDuplicates();
    return options;
}

// The subcommands a help text lists under "Subcommands:".
QStringList Subcommands(const QString& help) {
    static const QRegularExpression listed(QStringLiteral("\nSubcommands:\n((?:  \\S[^\n]*\n)+)"));
    QStringList names;
    const QString block = listed.match(help).captured(1);
    for (const QString& line : block.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        names << line.trimmed().section(QLatin1Char(' '), 0, 0);
    return names;
}

// The roff source as a reader sees its words: escaped dashes as dashes, font changes gone.
QString PageText(const QString& roff) {
    QString text = roff;
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.remove(QRegularExpression(QStringLiteral("\\\\f(?:\\(..|.)")));
    text.remove(QStringLiteral("\\,"));
    text.remove(QStringLiteral("\\/"));
    return text;
}

QStringList Missing(const QStringList& words, const QString& pageText) {
    QStringList missing;
    for (const QString& word : words) {
        const QRegularExpression whole(
            QStringLiteral("(?<![\\w-])%1(?![\\w-])").arg(QRegularExpression::escape(word)));
        if (!whole.match(pageText).hasMatch())
            missing << word;
    }
    return missing;
}

QString ReadPage(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

class TestManPages : public QObject {
    Q_OBJECT
private slots:
    void page_data();
    void page();
    void missingOptionIsFound();
};

void TestManPages::page_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("page");
    QFile list(QStringLiteral(ORVEL_MAN_PAGE_LIST));
    QVERIFY2(list.open(QIODevice::ReadOnly), ORVEL_MAN_PAGE_LIST);
    QStringList names;
    for (const QString& line :
         QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString program = line.section(QLatin1Char('\t'), 0, 0);
        names << QFileInfo(program).fileName();
        QTest::newRow(qPrintable(names.last())) << program << line.section(QLatin1Char('\t'), 1);
    }
    // Whatever else is installed, these two are.
    QVERIFY2(names.contains(QStringLiteral("orvelseries")) && names.contains(QStringLiteral("orvel-sim")),
             qPrintable(names.join(QLatin1Char(' '))));
}

void TestManPages::page() {
    QFETCH(QString, program);
    QFETCH(QString, page);
    const QString help = Help(program, {});
    QVERIFY2(!help.isEmpty(), qPrintable(program + QStringLiteral(" --help failed")));
    const QString roff = ReadPage(page);
    QVERIFY2(!roff.isEmpty(), qPrintable(page));
    const QString text = PageText(roff);

    QStringList options = DefinedOptions(help);
    QVERIFY(options.contains(QStringLiteral("--help")));
    const QStringList subcommands = Subcommands(help);
    for (const QString& subcommand : subcommands) {
        const QString subHelp = Help(program, {subcommand});
        QVERIFY2(!subHelp.isEmpty(), qPrintable(subcommand + QStringLiteral(" --help failed")));
        options += DefinedOptions(subHelp);
        const QString heading =
            QStringLiteral(".SS \"%1 %2\"").arg(QFileInfo(program).fileName(), subcommand);
        QVERIFY2(text.contains(heading), qPrintable(QStringLiteral("no section for ") + subcommand));
    }
    const QStringList missing = Missing(options, text);
    QVERIFY2(missing.isEmpty(),
             qPrintable(QStringLiteral("not on the page: ") + missing.join(QLatin1Char(' '))));

    for (const QString& section : {QStringLiteral("NAME"), QStringLiteral("SYNOPSIS"),
                                   QStringLiteral("\"EXIT STATUS\""), QStringLiteral("EXAMPLES")})
        QVERIFY2(roff.contains(QStringLiteral("\n.SH ") + section + QLatin1Char('\n')), qPrintable(section));
}

// The check above is not satisfied by any page: one that lacks an option is caught.
void TestManPages::missingOptionIsFound() {
    QFile list(QStringLiteral(ORVEL_MAN_PAGE_LIST));
    QVERIFY(list.open(QIODevice::ReadOnly));
    const QString first = QString::fromUtf8(list.readLine()).trimmed();
    const QString help = Help(first.section(QLatin1Char('\t'), 0, 0), {});
    QString roff = ReadPage(first.section(QLatin1Char('\t'), 1));
    const QStringList options = DefinedOptions(help);
    QVERIFY(options.size() >= 3);
    QVERIFY(Missing(options, PageText(roff)).isEmpty());
    const QString dropped = options.last();
    roff.remove(QString(dropped).replace(QLatin1Char('-'), QStringLiteral("\\-")));
    QCOMPARE(Missing(options, PageText(roff)), QStringList{dropped});
}

QTEST_GUILESS_MAIN(TestManPages)
#include "tst_man_pages.moc"
