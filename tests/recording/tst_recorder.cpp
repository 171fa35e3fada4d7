/*
 * Checks a recorder without audio hardware: file naming, sample conversion, the exact bytes of a
 * recording, playback, refused files, seeking and a full ring. A test switches recording or
 * playing on, calls watchdog() for the file work and moves samples through recordTap() or
 * playTap() in between, so the order of those calls matters. Signal spies catch file names, errors
 * and stops. All tests share one temporary folder, while init() gives each test and data row a
 * fresh recorder.
 */
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <memory>

#include "recording/recorder.h"

// The recorder runs here without a client peer: the tests play the JACK side
// themselves by calling the taps, and the panel's timer by calling watchdog().
class tst_recorder : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  // Declared after dir, so it is destroyed first and the folder is removed only once the recorder
  // is gone.
  std::unique_ptr<quavel_recorder> rec;

  QString path(const QString &name) const { return dir.path() + "/" + name; }

  // QVERIFY returns from this helper only, so the calling test goes on after a failed open. The
  // QFile destructor flushes and closes, which puts the bytes on disk before the recorder looks
  // for them.
  void writeFile(const QString &name, const QByteArray &bytes) {
    QFile f(path(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // Records frames through the JACK side and lets the watchdog write them.
  QString recordFrames(const float *left, const float *right, size_t n) {
    // The spy has to exist before the first watchdog() call, or it would miss the fileCreated
    // signal.
    QSignalSpy created(rec.get(), &quavel_recorder::fileCreated);
    // The first watchdog() opens the file, the second runs with the frames in the ring, and the
    // third runs after the switch-off, so the file is complete on return. All n frames go in with
    // one recordTap() call, so they must fit the ring together.
    rec->setRecording(true);
    rec->watchdog(QString());
    rec->recordTap(left, right, n);
    rec->watchdog(QString());
    rec->setRecording(false);
    rec->watchdog(QString());
    return created.isEmpty() ? QString() : created.first().first().toString();
  }

 private slots:
  void init() {
    rec = std::make_unique<quavel_recorder>();
    rec->setMusicFolder(dir.path());
  }

  void recordingName_data() {
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("name");
    QTest::newRow("single digits") << QDateTime(QDate(2027, 1, 3), QTime(9, 7, 5))
                                   << "Quavel-03-01-2027--09-07-05.wav";
    QTest::newRow("afternoon") << QDateTime(QDate(2026, 12, 20), QTime(14, 5, 9))
                               << "Quavel-20-12-2026--14-05-09.wav";
    QTest::newRow("midnight") << QDateTime(QDate(2028, 2, 29), QTime(0, 0, 0))
                              << "Quavel-29-02-2028--00-00-00.wav";
  }
  void recordingName() {
    QFETCH(QDateTime, when);
    QFETCH(QString, name);
    QCOMPARE(quavel_recorder::makeRecordingName(when), name);
  }

  void sampleConversion_data() {
    QTest::addColumn<float>("value");
    QTest::addColumn<int>("code");
    QTest::newRow("half") << 0.5f << 1073741696;
    QTest::newRow("minus half") << -0.5f << -1073741696;
    // Full scale is 2147483392, which is 8388607 * 256 and lies 256 below 2^31. Half scale follows
    // as 2147483392 / 2 = 1073741696.
    QTest::newRow("full scale") << 1.0f << 2147483392;
    QTest::newRow("zero") << 0.0f << 0;
    QTest::newRow("above full scale saturates") << 2.5f << 2147483392;
    QTest::newRow("below full scale saturates") << -7.0f << -2147483392;
    // Infinity has to be limited before the conversion, because turning a float that is out of
    // range into an integer is undefined in C++.
    QTest::newRow("infinity saturates") << INFINITY << 2147483392;
  }
  void sampleConversion() {
    QFETCH(float, value);
    QFETCH(int, code);
    QCOMPARE(quavel_recorder::toFileSample(value), int32_t(code));
    // The way back gives the input limited to -1..1: 2.5 is stored as 2147483392 and read as 1.0.
    QCOMPARE(quavel_recorder::fromFileSample(code), std::fmax(-1.0f, std::fmin(1.0f, value)));
  }

  void playbackClampsForeignCodes() {
    // toFileSample() stops at 2147483392, but a file from elsewhere can hold larger codes.
    // 2147483647 / 2147483392 is slightly above 1 and has to come back as 1.
    QCOMPARE(quavel_recorder::fromFileSample(2147483647), 1.0f);
    QCOMPARE(quavel_recorder::fromFileSample(-2147483647 - 1), -1.0f);
    // NaN compares false with every limit, so plain comparisons would not catch it; it has to
    // become silence.
    QCOMPARE(quavel_recorder::toFileSample(NAN), 0);
  }

  void headerIsExact() {
    const float l[2] = {0.5f, -0.25f}, r[2] = {0.125f, 1.5f};
    const QString name = recordFrames(l, r, 2);
    QVERIFY(!name.isEmpty());
    QFile f(path(name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QByteArray header = QByteArray::fromHex(
        "52494646"
        "00000000"
        "57415645"
        "666d7420"
        "14000000"
        "0100"
        "0200"
        "80bb0000"
        "00dc0500"
        "0800"
        "2000"
        "00000000"
        "64617461"
        "00f0ff7f");
    // 48 header bytes plus 2 frames of 2 channels at 4 bytes each make 64.
    QCOMPARE(bytes.size(), 48 + 4 * 4);
    QCOMPARE(bytes.left(48), header);
    int32_t samples[4];
    std::memcpy(samples, bytes.constData() + 48, sizeof(samples));
    QCOMPARE(samples[0], 1073741696);  // left 0.5
    QCOMPARE(samples[1], 268435424);   // right 0.125
    QCOMPARE(samples[2], -536870848);  // left -0.25
    QCOMPARE(samples[3], 2147483392);  // right 1.5, saturated
  }

  void soxReadsRecording() {
    if (QStandardPaths::findExecutable("soxi").isEmpty()) QSKIP("soxi not installed");
    std::vector<float> l(24000), r(24000);
    for (size_t i = 0; i < l.size(); i++) {
      l[i] = 0.5f * std::sin(2 * M_PI * 440 * double(i) / 48000);
      r[i] = -l[i];
    }
    const QString name = recordFrames(l.data(), r.data(), l.size());
    QVERIFY(!name.isEmpty());
    QCOMPARE(QFileInfo(path(name)).size(), qint64(48 + 24000 * 8));
    // If soxi fails to start, its output is empty and the comparisons below fail.
    auto soxi = [&](const char *flag) {
      QProcess p;
      p.start("soxi", {flag, path(name)});
      p.waitForFinished(10000);
      return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    QCOMPARE(soxi("-c"), QString("2"));
    QCOMPARE(soxi("-r"), QString("48000"));
    QCOMPARE(soxi("-b"), QString("32"));
  }

  void recordThenPlay() {
    float l[480], r[480];
    for (int i = 0; i < 480; i++) {
      l[i] = float(i) / 480;
      r[i] = -float(i) / 960;
    }
    const QString name = recordFrames(l, r, 480);
    QSignalSpy stopped(rec.get(), &quavel_recorder::playbackStopped);
    rec->setPlaying(true);
    rec->watchdog(name);
    QVERIFY(stopped.isEmpty());
    // Zeroed so that the 120 frames past the 480 recorded ones show whether playTap() touched
    // them.
    float pl[600] = {}, pr[600] = {};
    QVERIFY(rec->playTap(pl, pr, 600));
    for (int i = 0; i < 480; i++) {
      // Going to a 32-bit code and back rounds, so the samples are compared within a tolerance.
      QVERIFY(std::fabs(pl[i] - l[i]) < 1e-6f);
      QVERIFY(std::fabs(pr[i] - r[i]) < 1e-6f);
    }
    for (int i = 480; i < 600; i++)  // past the end: nothing added
      QCOMPARE(pl[i], 0.0f);
  }

  void playPastEndAndStop() {
    float l[96] = {}, r[96] = {};
    const QString name = recordFrames(l, r, 96);
    QSignalSpy slider(rec.get(), &quavel_recorder::sliderChanged);
    rec->setPlaying(true);
    rec->watchdog(name);
    rec->watchdog(name);
    QVERIFY(rec->playing);
    // With the 96 frames used up, playing stays on and the slider rests at its top value.
    QCOMPARE(slider.last().first().toInt(), 999);
    rec->setPlaying(false);
    rec->watchdog(name);
    QCOMPARE(slider.last().first().toInt(), 0);
    QCOMPARE(rec->play_ring.file, nullptr);
  }

  void refusedFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("message");
    // An ordinary 16-bit WAV: 16-byte fmt chunk.
    QByteArray wav16 = QByteArray::fromHex(
        "52494646"
        "2c000000"
        "57415645"
        "666d7420"
        "10000000"
        "0100"
        "0200"
        "80bb0000"
        "00ee0200"
        "0400"
        "1000"
        "64617461"
        "08000000");
    // 44 header bytes plus 8 make 52, more than the 48 bytes of the recorder's own header, so this
    // file must be refused for its content and not its length.
    wav16.append(8, '\x01');
    QTest::newRow("16-bit wav") << wav16 << true;
    QTest::newRow("shorter than header") << QByteArray("RIFF") << true;
    const QByteArray header = QByteArray(reinterpret_cast<const char *>(quavel_recorder::wav_header), 48);
    // A valid header without samples ends playback too, but with no error message.
    QTest::newRow("header only") << header << false;
  }
  void refusedFiles() {
    QFETCH(QByteArray, content);
    QFETCH(bool, message);
    writeFile("foreign.wav", content);
    QSignalSpy errors(rec.get(), &quavel_recorder::errorMessage);
    QSignalSpy stopped(rec.get(), &quavel_recorder::playbackStopped);
    rec->setPlaying(true);
    rec->watchdog("foreign.wav");
    QCOMPARE(stopped.size(), 1);
    QVERIFY(!rec->playing);
    QCOMPARE(rec->play_ring.file, nullptr);
    if (message) {
      QCOMPARE(errors.size(), 1);
      QCOMPARE(errors.first().at(0).toString(), QString("ERROR"));
      QCOMPARE(errors.first().at(1).toString(),
               QString("Cannot open file %1 or unsupported audio format").arg(path("foreign.wav")));
    } else {
      QCOMPARE(errors.size(), 0);
    }
  }

  void missingFileAndFolder() {
    QSignalSpy errors(rec.get(), &quavel_recorder::errorMessage);
    QVERIFY(rec->openAudioFile("absent.wav", "r") == nullptr);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(1).toString(),
             QString("Cannot open file %1: No such file or directory").arg(path("absent.wav")));

    // A music folder that does not exist: recording switches itself off.
    rec->setMusicFolder(dir.path() + "/missing");
    QSignalSpy stopped(rec.get(), &quavel_recorder::recordingStopped);
    rec->setRecording(true);
    rec->watchdog(QString());
    QCOMPARE(stopped.size(), 1);
    QVERIFY(!rec->recording);
    // The spy still holds the entry for absent.wav, so the failed recording adds exactly one.
    QCOMPARE(errors.size(), 2);
  }

  void seekOffset_data() {
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("slider");
    QTest::addColumn<qint64>("position");
    // The rows fit length * slider / 999 rounded down to a multiple of 48, but at least 48: 960000
    // * 500 / 999 gives 480480, which is 10010 * 48, and 800 * 500 / 999 gives 400, rounded down
    // to 384. The header is 48 bytes as well, so such a position lies on an 8-byte frame boundary.
    QTest::newRow("middle") << qint64(960000) << 500 << qint64(480480);
    QTest::newRow("start") << qint64(960000) << 0 << qint64(48);
    QTest::newRow("end") << qint64(960000) << 999 << qint64(960000);
    QTest::newRow("short file") << qint64(800) << 500 << qint64(384);
  }
  void seekOffset() {
    QFETCH(qint64, length);
    QFETCH(int, slider);
    QFETCH(qint64, position);
    QByteArray file(reinterpret_cast<const char *>(quavel_recorder::wav_header), 48);
    file.append(QByteArray(length, '\0'));
    writeFile("seek.wav", file);
    rec->setPlaying(true);
    // Opened by hand instead of through watchdog(), so that no playback pass moves the file
    // position before it is checked.
    rec->play_ring.file = rec->openAudioFile("seek.wav", "r", &rec->play_ring.data_length);
    QVERIFY(rec->play_ring.file != nullptr);
    QCOMPARE(rec->play_ring.data_length, length);
    rec->seek(slider);
    QCOMPARE(qint64(ftello(rec->play_ring.file)), position);
  }

  void fullRingDropsTheRest() {
    rec->setRecording(true);
    std::vector<float> l(60000, 0.25f), r(60000, -0.25f);
    rec->recordTap(l.data(), r.data(), l.size());
    // One frame stays free so that a full ring never looks empty.
    QCOMPARE(rec->record_ring.write_pos, uint64_t(QUAVEL_RING_SAMPLES - 2));
  }
};

QTEST_GUILESS_MAIN(tst_recorder)
#include "tst_recorder.moc"
