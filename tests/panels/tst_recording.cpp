// The FILE tab: which files of the music folder are listed, the selection that
// survives a refresh, the buttons' states and the recorder they drive.

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include "gui/recording.h"
#include "panels_fixture.h"

// Works the recording panel against a real music folder in a temporary home. HOME is redirected
// before the client is made, and the panel's watchdog timer is stopped, so a test calls
// handle_watchdog itself when a button press is to be acted on. The tests share the folder and
// depend on their order: the files made for onlyRecordingsListed are the ones that later tests
// select, click and leave out of their counts.
class tst_recording : public QObject {
  Q_OBJECT
  QTemporaryDir home;
  QuavelRecording *rec = nullptr;

  QString music() const { return home.path() + QStringLiteral("/Music"); }
  void touch(const QString &name) {
    QFile f(music() + QLatin1Char('/') + name);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  // Skipping empty parts makes an empty text an empty list instead of a list with one empty name.
  QStringList listed() const { return rec->files.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

 private slots:
  void initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    // Qt looks in the config folder for a user-defined music folder; a fresh one has none, so the
    // answer falls back to Music below HOME.
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::MusicLocation), music());
    // Must hold before the client is made, or folderCreatedEmpty could not tell that the panel
    // creates the folder.
    QVERIFY(!QDir(music()).exists());
    panels_make_client();
    rec = quavel_window->recording;
    QVERIFY(rec->watchdog.isActive());
    rec->watchdog.stop();  // the test runs the watchdog itself
  }

  void folderCreatedEmpty() {
    QVERIFY(QDir(music()).exists());
    QCOMPARE(rec->files.toPlainText(), QString());
    QVERIFY(rec->record.b_stop.latched);
    QVERIFY(!rec->record.b_start.latched);
    QVERIFY(rec->playback.b_stop.latched);
    QCOMPARE(rec->playback.slider.value(), 0);
    QMutexLocker locker(&quavel_client->lock);
    QCOMPARE(quavel_client->recorder, &rec->recorder);
  }

  void playbackWithNothingSelectedStops() {
    // The click only latches the button; the next watchdog run finds nothing to play and switches
    // back to stop.
    rec->playback.b_start.click();
    QVERIFY(rec->playback.b_start.latched);
    rec->handle_watchdog();
    QVERIFY(!rec->playback.b_start.latched);
    QVERIFY(rec->playback.b_stop.latched);
  }

  void onlyRecordingsListed() {
    for (const char *name : {"Quavel-03-01-2027--09-07-05.wav", "Quavel-b.wav", "quavel-lower.wav",
                             "Quavel-upper.WAV", "other.wav", "Quavel-no-suffix", "Quavel-a.wav"})
      touch(QString::fromLatin1(name));
    // Folder and link have fitting names, so only their kind can keep them out.
    QVERIFY(QDir(music()).mkdir(QStringLiteral("Quavel-folder.wav")));
    QVERIFY(
        QFile::link(music() + QStringLiteral("/Quavel-b.wav"), music() + QStringLiteral("/Quavel-link.wav")));
    rec->refreshFileList();
    QCOMPARE(listed(), (QStringList{"Quavel-03-01-2027--09-07-05.wav", "Quavel-a.wav", "Quavel-b.wav"}));
  }

  void selectionKeptAcrossRefresh() {
    rec->files.updateSelection(2);
    QCOMPARE(rec->files.selection(), QStringLiteral("Quavel-b.wav"));
    touch(QStringLiteral("Quavel-0.wav"));  // sorts before every other name
    rec->refreshFileList();
    QCOMPARE(listed().first(), QStringLiteral("Quavel-0.wav"));
    QCOMPARE(rec->files.selection(), QStringLiteral("Quavel-b.wav"));
  }

  void clickSelectsTheWholeLine() {
    rec->resize(600, 400);
    QTextCursor at(rec->files.document()->findBlockByNumber(1));
    // Nine characters into the line, so the click lands inside the name.
    at.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 9);
    const QPoint p = rec->files.cursorRect(at).center();
    QTest::mouseClick(rec->files.viewport(), Qt::LeftButton, Qt::NoModifier, p);
    QCOMPARE(rec->files.selection(), listed().at(1));
  }

  void recordingCreatesAListedFile() {
    rec->record.b_start.click();
    QVERIFY(rec->record.b_start.latched);
    QVERIFY(!rec->record.b_stop.latched);
    QVERIFY(rec->recorder.recording);
    rec->handle_watchdog();
    const QRegularExpression name(
        QStringLiteral("^Quavel-\\d\\d-\\d\\d-\\d{4}--\\d\\d-\\d\\d-\\d\\d\\.wav$"));
    QStringList made;
    // The hand-made file matches the same pattern and has to be left out of the count.
    for (const QString &n : listed())
      if (name.match(n).hasMatch() && n != QLatin1String("Quavel-03-01-2027--09-07-05.wav")) made << n;
    QCOMPARE(made.size(), 1);
    rec->record.b_stop.click();
    QVERIFY(!rec->recorder.recording);
    rec->handle_watchdog();
    // No audio was fed to the recorder, so the finished file is just its header.
    QCOMPARE(QFileInfo(music() + QLatin1Char('/') + made[0]).size(), qint64(QUAVEL_WAV_HEADER_SIZE));
  }

  void foreignFileRefused() {
    QFile f(music() + QStringLiteral("/Quavel-foreign.wav"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The name passes the list's filter, but the content is no WAV header, so the failure comes
    // only when playback opens the file.
    f.write(QByteArray(100, 'x'));
    f.close();
    rec->refreshFileList();
    const int line = listed().indexOf(QStringLiteral("Quavel-foreign.wav"));
    QVERIFY(line >= 0);
    rec->files.updateSelection(line);
    BoxWatcher boxes;
    rec->playback.b_start.click();
    rec->handle_watchdog();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QVERIFY(boxes.seen[0].startsWith(QStringLiteral("ERROR|Cannot open file ")));
    QVERIFY(boxes.seen[0].endsWith(QStringLiteral("Quavel-foreign.wav or unsupported audio format")));
    QVERIFY(rec->playback.b_stop.latched);
    QVERIFY(!rec->playback.b_start.latched);
  }
};

QTEST_MAIN(tst_recording)
#include "tst_recording.moc"
