/*
 * Feeds blocks of samples straight into audio_process and compares what comes back in the same two
 * buffers, the speaker signal, with what was left in the uplink buffers, the level meters and the
 * recorder's ring. A fresh peer is built before each test row, so gains, effects and MIDI parser
 * state do not carry over. It starts disconnected; goOnline switches it to the connected path by
 * giving it a descriptor, and no datagram is sent. The MIDI cases work apart from the audio,
 * putting bytes into midi_ring and drawing complete events with midi_next_event.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <cmath>
#include <memory>
#include <vector>

#include "peer/client_peer.h"
#include "recording/recorder.h"

// Lets Qt's meta-type system handle float vectors as values.
Q_DECLARE_METATYPE(std::vector<float>)

namespace {

// Block size of most cases. It differs from the 48 frames used in prime, and uplink relies on it
// to check how much one block has queued.
constexpr size_t FRAMES = 64;

// Takes a fresh buffer past its start-up fade-in, so what is added next comes
// out unchanged.
void prime(quavel_audio_buffer &b) {
  float zeros[48] = {};
  // Adding and removing the same 48 frames leaves the buffer empty again, so the fill level
  // checked in uplink counts from zero.
  b.addSamples(zeros, 48);
  b.remSamples(zeros, 48);
}

void fill(quavel_audio_buffer &b, float value, size_t n) {
  std::vector<float> v(n, value);
  b.addSamples(v.data(), n);
}

}  // namespace

// The JACK side of the client peer, block by block, without JACK: the tests
// hand audio_process the working buffers the callback would.
class tst_client_audio : public QObject {
  Q_OBJECT

  std::unique_ptr<quavel_client_peer> peer;
  // Opened once and shared by the successive peers. It serves as a mark of being connected, not
  // for traffic.
  int fd = -1;

  void goOnline() {
    peer->address[0].fd = fd;  // any descriptor marks the link as connected
    for (auto &b : peer->local_audio) prime(b);
    for (auto &b : peer->in_audio) prime(b);
  }

  // One block of constant input; returns what the speakers get.
  void process(float in_l, float in_r, std::vector<float> &out_l, std::vector<float> &out_r) {
    // audio_process works in place: the buffers hold the microphone on entry and the speaker
    // signal on return, so the input has to be written afresh for each block.
    out_l.assign(FRAMES, in_l);
    out_r.assign(FRAMES, in_r);
    peer->audio_process(out_l.data(), out_r.data(), FRAMES);
  }

  void uplink(std::vector<float> &l, std::vector<float> &r) {
    l.resize(FRAMES);
    r.resize(FRAMES);
    // total is the number of frames waiting, not a running count: goOnline left it at 0 and one
    // call to process adds 64. Taking frames out before a block was processed would fail here.
    QCOMPARE(peer->local_audio[0].total, uint64_t(FRAMES));
    peer->local_audio[0].remSamples(l.data(), FRAMES);
    peer->local_audio[1].remSamples(r.data(), FRAMES);
  }

 private slots:
  void initTestCase() { fd = ::socket(AF_INET, SOCK_DGRAM, 0); }
  void cleanupTestCase() { ::close(fd); }
  void init() { peer = std::make_unique<quavel_client_peer>(); }

  void masterSettingsShapeTheUplink_data() {
    QTest::addColumn<float>("gain");
    QTest::addColumn<float>("pan");
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("right");
    // Input left 0.4, right 0.2.
    QTest::newRow("gain 1.5 is not applied") << 1.5f << 0.0f << 0.4f << 0.2f;
    // Input is left 0.4 and right 0.2 in all rows. Gain changes the signal below 1 only; the row
    // above expects 1.5 to act like 1.
    QTest::newRow("gain 1 leaves it") << 1.0f << 0.0f << 0.4f << 0.2f;
    QTest::newRow("gain 0.5 halves") << 0.5f << 0.0f << 0.2f << 0.1f;
    QTest::newRow("pan -1: mono sum / 2 left") << 1.0f << -1.0f << 0.3f << 0.0f;
    QTest::newRow("pan +1: mono sum / 2 right") << 1.0f << 1.0f << 0.0f << 0.3f;
    // Pan fades from stereo to a mono sum on one side. At -0.5 the left gets 0.5 * 0.4 + 0.5 *
    // (0.4 + 0.2) / 2 = 0.35, and the right keeps 0.5 * 0.2 = 0.1.
    QTest::newRow("pan -0.5") << 1.0f << -0.5f << 0.35f << 0.1f;
    // Both settings multiply: the mono sum 0.3 times 0.5 gives 0.15.
    QTest::newRow("pan -1 and gain 0.5") << 0.5f << -1.0f << 0.15f << 0.0f;
  }
  void masterSettingsShapeTheUplink() {
    QFETCH(float, gain);
    QFETCH(float, pan);
    QFETCH(float, left);
    QFETCH(float, right);
    goOnline();
    peer->master_gain = gain;
    peer->master_pan = pan;
    std::vector<float> out_l, out_r, up_l, up_r;
    process(0.4f, 0.2f, out_l, out_r);
    uplink(up_l, up_r);
    for (size_t i = 0; i < FRAMES; i++) {
      QCOMPARE(up_l[i], left);
      QCOMPARE(up_r[i], right);
    }
  }

  void localBitsOnTheUplink() {
    goOnline();
    // Bit 1 silences what goes to the server, but a full block of zeros is still queued, as uplink
    // checks, so the stream keeps its timing.
    peer->local_bits = 1;  // mute own input towards the server
    std::vector<float> out_l, out_r, up_l, up_r;
    process(0.4f, 0.2f, out_l, out_r);
    uplink(up_l, up_r);
    QCOMPARE(up_l, std::vector<float>(FRAMES, 0.0f));
    QCOMPARE(up_r, std::vector<float>(FRAMES, 0.0f));
  }

  void balanceMixesMonitorAndServer_data() {
    QTest::addColumn<float>("local");
    QTest::addColumn<uint8_t>("bits");
    QTest::addColumn<float>("pan");
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("right");
    // Server mix left 0.2, right 0.1; local input left 0.4, right 0.3.
    QTest::newRow("key 1: server mix only") << 0.0f << uint8_t(0) << 0.0f << 0.2f << 0.1f;
    // Left is 0.5 * 0.4 + 0.5 * 0.2 = 0.3, right is 0.5 * 0.3 + 0.5 * 0.1 = 0.2.
    QTest::newRow("key 5: half of each") << 0.5f << uint8_t(0) << 0.0f << 0.3f << 0.2f;
    QTest::newRow("key 9: local monitor only") << 1.0f << uint8_t(0) << 0.0f << 0.4f << 0.3f;
    // Bit 4 flips the sign of the monitor: left is 0.5 * 0.2 - 0.5 * 0.4 = -0.1. In the next row
    // the monitor has weight 0, so the flip cannot be heard.
    QTest::newRow("key 5 inverted") << 0.5f << uint8_t(4) << 0.0f << -0.1f << -0.1f;
    QTest::newRow("key 1 inverted is still the mix") << 0.0f << uint8_t(4) << 0.0f << 0.2f << 0.1f;
    QTest::newRow("key 9, server mix muted") << 1.0f << uint8_t(2) << 0.0f << 0.4f << 0.3f;
    // Bit 2 removes the server mix without giving its share to the monitor, which stays at half:
    // 0.2 and 0.15.
    QTest::newRow("key 5, server mix muted") << 0.5f << uint8_t(2) << 0.0f << 0.2f << 0.15f;
    // The monitor pans like the uplink does, to a mono sum of (0.4 + 0.3) / 2 = 0.35 on one side.
    QTest::newRow("key 9, monitor panned left") << 1.0f << uint8_t(0) << -1.0f << 0.35f << 0.0f;
    QTest::newRow("key 9, monitor panned right") << 1.0f << uint8_t(0) << 1.0f << 0.0f << 0.35f;
  }
  void balanceMixesMonitorAndServer() {
    QFETCH(float, local);
    QFETCH(uint8_t, bits);
    QFETCH(float, pan);
    QFETCH(float, left);
    QFETCH(float, right);
    goOnline();
    peer->balance[0] = local;
    // The two weights add up to 1 here; index 0 is the monitor's and index 1 the server mix's.
    peer->balance[1] = 1 - local;
    peer->local_bits = bits;
    peer->local_pan = pan;
    fill(peer->in_audio[0], 0.2f, FRAMES);
    fill(peer->in_audio[1], 0.1f, FRAMES);
    std::vector<float> out_l, out_r;
    process(0.4f, 0.3f, out_l, out_r);
    for (size_t i = 0; i < FRAMES; i++) {
      // An absolute tolerance is used because a relative comparison leaves no room around an
      // expected 0.
      QVERIFY2(std::fabs(out_l[i] - left) < 1e-6f, qPrintable(QString::number(out_l[i])));
      QVERIFY2(std::fabs(out_r[i] - right) < 1e-6f, qPrintable(QString::number(out_r[i])));
    }
  }

  void inputLevelFollowsPeak() {
    goOnline();
    std::vector<float> l(FRAMES, 0.1f), r(FRAMES, -0.2f);
    // The peak is taken by magnitude, so a single negative sample must win over the 0.1 around it.
    // The values differ per channel to show that the two meters are separate.
    l[10] = -0.6f;
    r[20] = 3.0f;
    peer->audio_process(l.data(), r.data(), FRAMES);
    QCOMPARE(peer->input_level[0], 0.6f);
    QCOMPARE(peer->input_level[1], 1.0f);  // clamped
  }

  void speakersAreLimited() {
    goOnline();
    // The full weight goes to the monitor, so the oversized input of 2 and -3 reaches the limiter
    // undiminished. The bound of 0.9 applies to both signs.
    peer->balance[0] = 1;
    peer->balance[1] = 0;
    std::vector<float> out_l, out_r;
    process(2.0f, -3.0f, out_l, out_r);
    for (size_t i = 0; i < FRAMES; i++) {
      QVERIFY(std::fabs(out_l[i]) <= 0.9f);
      QVERIFY(std::fabs(out_r[i]) <= 0.9f);
    }
  }

  void effectsLoadedAndNotRestarted() {
    quavel_sound_effect &e = peer->effects[0];
    // Two blocks are played below, and the second trigger must arrive while the effect is still
    // running.
    QVERIFY(e.len > int32_t(3 * FRAMES));
    // A position equal to the length means idle; trigger_effect starts an effect by moving it back
    // to 0.
    QCOMPARE(e.pos, e.len);  // silent until triggered
    QVERIFY(peer->effects[1].len > 0);

    peer->trigger_effect(0, 0.5f);
    QCOMPARE(e.pos, 0);
    std::vector<float> out_l, out_r;
    process(0.7f, 0.7f, out_l, out_r);  // not connected: the input is not heard
    for (size_t i = 0; i < FRAMES; i++) {
      QCOMPARE(out_l[i], e.samples[i] * 0.5f);
      QCOMPARE(out_r[i], out_l[i]);
    }
    peer->trigger_effect(0, 1.0f);  // playing: neither restarted nor louder
    QCOMPARE(e.pos, int32_t(FRAMES));
    process(0, 0, out_l, out_r);
    // Had the second trigger been accepted, this block would begin at sample 0 or play at full
    // volume; instead it goes on from sample 64 at the first volume, 0.5.
    for (size_t i = 0; i < FRAMES; i++) QCOMPARE(out_l[i], e.samples[FRAMES + i] * 0.5f);
  }

  void effectNotTriggeredAtZeroVolume() {
    peer->trigger_effect(1, 0.0f);
    // Position still at the end: zero volume must not start a silent run, which would block a
    // later audible trigger.
    QCOMPARE(peer->effects[1].pos, peer->effects[1].len);
    peer->trigger_effect(7, 1.0f);  // no such effect: ignored
  }

  void notConnectedPath_data() {
    QTest::addColumn<bool>("playing");
    QTest::addColumn<float>("heard");
    QTest::newRow("silent without a file") << false << 0.0f;
    QTest::newRow("the file being played") << true << 0.25f;
  }
  void notConnectedPath() {
    QFETCH(bool, playing);
    QFETCH(float, heard);
    auto rec = std::make_unique<quavel_recorder>(&peer->lock);
    peer->recorder = rec.get();
    rec->setRecording(true);
    rec->setPlaying(playing);
    // The ring is filled in both rows, so silence in the first one comes from the playing flag and
    // not from a lack of samples. Left and right are interleaved, hence twice FRAMES.
    for (size_t i = 0; i < 2 * FRAMES; i++) rec->play_ring.samples[i] = 0.25f;
    rec->play_ring.write_pos = 2 * FRAMES;

    std::vector<float> out_l, out_r;
    process(0.6f, -0.4f, out_l, out_r);
    QCOMPARE(out_l, std::vector<float>(FRAMES, heard));
    QCOMPARE(out_r, std::vector<float>(FRAMES, heard));
    // The recording holds the microphone, not what is heard.
    QCOMPARE(rec->record_ring.write_pos, uint64_t(2 * FRAMES));
    QCOMPARE(rec->record_ring.samples[0], 0.6f);
    QCOMPARE(rec->record_ring.samples[1], -0.4f);
    QCOMPARE(peer->local_audio[0].total, uint64_t(0));  // nothing goes towards a server
    QCOMPARE(peer->input_level[0], 0.0f);
    // The recorder dies at the end of this function while the peer lives on until the next init,
    // so the peer must let go of it first.
    peer->recorder = nullptr;
  }

  void connectedRecordingHoldsWhatIsHeard() {
    goOnline();
    auto rec = std::make_unique<quavel_recorder>(&peer->lock);
    peer->recorder = rec.get();
    rec->setRecording(true);
    // The server's mix differs from the microphone on both channels, so the recorded values show
    // which signal was taken. This is the opposite of the disconnected case, which records the
    // microphone.
    fill(peer->in_audio[0], 0.2f, FRAMES);
    fill(peer->in_audio[1], 0.1f, FRAMES);
    std::vector<float> out_l, out_r;
    process(0.4f, 0.3f, out_l, out_r);  // balance key 1: the server mix
    QCOMPARE(rec->record_ring.samples[0], 0.2f);
    QCOMPARE(rec->record_ring.samples[1], 0.1f);
    peer->recorder = nullptr;
  }

  void longPeriods() {
    goOnline();
    peer->balance[0] = 1;
    peer->balance[1] = 0;
    std::vector<float> l(3000, 0.25f), r(3000, -0.25f);
    // One call with 3000 frames, far longer than the other blocks. The monitor must come through
    // whole, while the uplink buffer, which nobody drains here, stops at its capacity.
    peer->audio_process(l.data(), r.data(), l.size());
    QCOMPARE(l, std::vector<float>(3000, 0.25f));
    QCOMPARE(peer->local_audio[0].total, uint64_t(QUAVEL_AUDIO_BUFFER_SIZE));
  }

  void midiEvents_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("running status") << QByteArray::fromHex("903c403c00") << QStringList{"903c40", "903c00"};
    // A note off comes out twice, the second time with velocity 0.
    QTest::newRow("note off echo") << QByteArray::fromHex("803c40") << QStringList{"803c40", "803c00"};
    // A system exclusive message of unknown length is passed on in pieces of three bytes, so the
    // caller needs no large buffer. The end byte f7 travels in the last piece, which may hold one,
    // two or three bytes, as the rows below show.
    QTest::newRow("system exclusive in pieces")
        << QByteArray::fromHex("f001020304f7") << QStringList{"f00102", "0304f7"};
    QTest::newRow("system exclusive, one byte left")
        << QByteArray::fromHex("f0010203f7") << QStringList{"f00102", "03f7"};
    QTest::newRow("system exclusive, nothing left")
        << QByteArray::fromHex("f0010203040506f7") << QStringList{"f00102", "030405", "06f7"};
    QTest::newRow("empty system exclusive") << QByteArray::fromHex("f0f7") << QStringList{"f0f7"};
    QTest::newRow("exactly three bytes then end")
        << QByteArray::fromHex("f00102f7") << QStringList{"f00102", "f7"};
    // A clock byte may arrive in the middle of another message. It is delivered at once, ahead of
    // the note, and the half-read note is kept.
    QTest::newRow("clock inside a note") << QByteArray::fromHex("903cf840") << QStringList{"f8", "903c40"};
    QTest::newRow("clock inside system exclusive")
        << QByteArray::fromHex("f001f802f7") << QStringList{"f8", "f00102", "f7"};
    // A program change has one data byte, so under running status each further byte is an event of
    // its own.
    QTest::newRow("program change running") << QByteArray::fromHex("c00506") << QStringList{"c005", "c006"};
    // System common messages leave no running status behind, so 03 has nothing to belong to and is
    // dropped.
    QTest::newRow("song position, then a stray byte")
        << QByteArray::fromHex("f2010203") << QStringList{"f20102"};
    QTest::newRow("time code quarter frame") << QByteArray::fromHex("f17f") << QStringList{"f17f"};
    QTest::newRow("tune request") << QByteArray::fromHex("f6") << QStringList{"f6"};
    // The undefined f4 cancels the note-on status, so the two data bytes after it must not become
    // a note.
    QTest::newRow("undefined status resets") << QByteArray::fromHex("90f43c40") << QStringList{};
    QTest::newRow("data without status dropped")
        << QByteArray::fromHex("3c40b00740") << QStringList{"b00740"};
    // The unfinished 90 3c is discarded when e0 arrives; it is neither sent short nor completed
    // later.
    QTest::newRow("new status interrupts") << QByteArray::fromHex("903ce00040") << QStringList{"e00040"};
  }
  void midiEvents() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, events);
    peer->midi_ring.put(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    QStringList got;
    // Stops a parser that keeps returning events without consuming bytes; the rows here yield at
    // most three.
    for (int guard = 0; guard < 64; guard++) {
      uint8_t out[4] = {};
      const int n = peer->midi_next_event(out);
      if (n < 1) break;
      got << QByteArray(reinterpret_cast<const char *>(out), n).toHex();
    }
    QCOMPARE(got, events);
  }

  void midiEventAcrossCalls() {
    uint8_t out[4] = {};
    const uint8_t first[] = {0x90, 0x3c};
    peer->midi_ring.put(first, 2);
    // A result of 0 means that nothing is ready, not that the bytes are lost: 90 3c stays with the
    // parser until 40 completes it.
    QCOMPARE(peer->midi_next_event(out), 0);  // incomplete: kept for later
    const uint8_t second[] = {0x40};
    peer->midi_ring.put(second, 1);
    QCOMPARE(peer->midi_next_event(out), 3);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 3).toHex(), QByteArray("903c40"));
  }
};

QTEST_GUILESS_MAIN(tst_client_audio)
#include "tst_client_audio.moc"
