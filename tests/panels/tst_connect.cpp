// The SERVER tab: parsing of the inputs, the remembered server list, the
// opening messages a connect queues (checked byte for byte on the client
// peer's reliable queue) and what a disconnect resets.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "gui/config.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "panels_fixture.h"
#include "socket/transport.h"

// Runs the connect panel of one shared client window through its own handlers and compares what it
// leaves behind with expected values. The client, window and local socket are set up once; init
// then puts tab, icon, port choice and fields back for each data row, and cleanup disconnects and
// empties the queue, so a row starts unconnected. The connect tests fill the fields, call
// handle_connect and look at message boxes, queued messages and widgets. No server is started: a
// connect is judged by what it queues.
#define TEST_LOCAL_PORT 36100
// First of a run of consecutive ports: connectSequence expects entry k of the client's address
// table at 36150 + k.
#define TEST_SERVER_PORT 36150

class tst_connect : public QObject {
  Q_OBJECT
  QTemporaryDir tmp;
  // Borrowed from quavel_window in initTestCase and not deleted here.
  QuavelConnect *c = nullptr;

  // Makes icon 13 a file of n bytes and selects it.
  void useIconOfSize(int n) {
    // The size is part of the name, so files of different sizes do not overwrite each other.
    const QString path = tmp.filePath(QStringLiteral("icon%1.svg").arg(n));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(n, 'x'));
    // Closing flushes the bytes, so the panel finds all n of them when it reads the icon.
    f.close();
    // The path stays replaced for the rest of the run, as init only resets the selection.
    // iconResources reads the panel's own icon paths and therefore has to stay declared above the
    // tests that call this; Qt Test runs slots in order of declaration.
    c->icon.icons[13].path = path;
    c->icon.setSelection(13);
  }

  // Sets the text as given, without trimming, because connectSequence passes names with spaces
  // around them to see the panel strip them.
  void fill(const QString &nick, const QString &server, const QString &password) {
    c->name.edit.setText(nick);
    c->server.edit.setText(server);
    c->password.edit.setText(password);
  }

 private slots:
  void initTestCase() {
    QVERIFY(tmp.isValid());
    panels_make_client();
    quavel_set_dispatcher(quavel_client_dispatch);
    quavel_socket_init(TEST_LOCAL_PORT);
    // The check on the next line is only meaningful once the socket code reports ready;
    // connectSequence later compares the client's descriptors with this same socket.
    quavel_socket_wait_ready();
    QVERIFY(quavel_socket_v4[0].valid());
    c = quavel_window->connect;
    quavel_window->show();
  }
  void cleanupTestCase() { quavel_window->hide(); }

  void init() {
    quavel_window->handle_connect();  // the SERVER tab is the current one
    // Selection 0 stands for no icon, so a test that wants one must select it after init.
    c->icon.setSelection(0);
    c->buttons.multi_port.setCurrentIndex(0);
    // Leftovers would break later tests: pickingALineFillsTheServerField leaves three lines in the
    // server list, and refusedConnects, which runs next, expects an empty one.
    c->handle_reset();
  }
  void cleanup() {
    // Also runs after tests that never connected; disconnectResets checks that a disconnect
    // without a connection shows no box.
    c->handle_disconnect();
    panels_clear_queue();
  }

  // The number of colons decides. None gives the default port 22124, one splits the text, even if
  // nothing follows it, and two or more refuse it, which is why a bare IPv6 address fails.
  void serverText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("want_host");
    QTest::addColumn<QByteArray>("want_port");
    QTest::newRow("host alone") << "example.org" << true << QByteArray("example.org") << QByteArray("22124");
    QTest::newRow("host and port") << "10.1.2.3:4000" << true << QByteArray("10.1.2.3") << QByteArray("4000");
    QTest::newRow("empty port kept") << "h:" << true << QByteArray("h") << QByteArray("");
    QTest::newRow("two colons") << "a:b:c" << false << QByteArray() << QByteArray();
    QTest::newRow("IPv6 literal") << "::1" << false << QByteArray() << QByteArray();
  }
  void serverText() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QByteArray, want_host);
    QFETCH(QByteArray, want_port);
    QByteArray host, port;
    // On a refusal the contents of host and port are left unspecified, so they are compared only
    // when the text was accepted.
    QCOMPARE(quavel_parse_server_text(text, host, port), ok);
    if (ok) {
      QCOMPARE(host, want_host);
      QCOMPARE(port, want_port);
    }
  }

  // The text is read as hexadecimal up to the first character that does not fit, so 12zz gives
  // 0x12. Text without a leading number is refused, with the empty text as the one exception: it
  // means 0.
  void password_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint64>("value");
    QTest::newRow("empty") << "" << true << quint64(0);
    QTest::newRow("hex") << "1f2e" << true << quint64(0x1f2e);
    QTest::newRow("0x prefix, upper case") << "0xABCDEF" << true << quint64(0xabcdef);
    QTest::newRow("digits then junk") << "12zz" << true << quint64(0x12);
    QTest::newRow("64 bits") << "ffffffffffffffff" << true << quint64(0xffffffffffffffffULL);
    // A minus sign negates modulo 2^64, so -1 becomes the largest 64-bit value instead of an
    // error.
    QTest::newRow("sign") << "-1" << true << quint64(0xffffffffffffffffULL);
    QTest::newRow("leading junk") << "zz12" << false << quint64(0);
    QTest::newRow("only a sign") << "+" << false << quint64(0);
  }
  void password() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(quint64, value);
    // Differs from the expected values in the table, so a parser that reports success without
    // writing its result fails.
    uint64_t got = 1234;
    QCOMPARE(quavel_parse_password_text(text, got), ok);
    if (ok) QCOMPARE(quint64(got), value);
  }

  void iconResources() {
    // Every participant icon must fit one icon request.
    for (unsigned i = 1; i < QUAVEL_ICONS; i++) {
      c->icon.setSelection(i);
      const QByteArray bytes = c->icon.readIconFile();
      QVERIFY2(!bytes.isEmpty(), qPrintable(c->icon.icons[i].path));
      QVERIFY2(bytes.size() <= QUAVEL_ICON_BYTES_MAX, qPrintable(c->icon.icons[i].path));
    }
    // Without an icon there is nothing to read, and connectSequence expects a bare four-byte icon
    // message in that case.
    c->icon.setSelection(0);
    QCOMPARE(c->icon.readIconFile(), QByteArray());
  }

  void serverList_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("selected");
    QStringList hundred;
    // Padding to three digits (s000, s001 and so on) makes text order equal to counting order, so
    // the full list starts out sorted.
    for (int i = 0; i < QUAVEL_SERVER_LIST_MAX; i++)
      hundred << QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0'));
    QTest::newRow("first entry") << QStringList() << "b" << QStringList{"b"} << "b";
    QTest::newRow("sorted between") << QStringList{"a", "c"} << "b" << QStringList{"a", "b", "c"} << "b";
    QTest::newRow("sorted first") << QStringList{"b", "c"} << "a" << QStringList{"a", "b", "c"} << "a";
    // Order goes by character code: B is 0x42 and a is 0x61, so the capital comes first.
    QTest::newRow("case-sensitive order")
        << QStringList{"B", "c"} << "a" << QStringList{"B", "a", "c"} << "a";
    QTest::newRow("appended") << QStringList{"a", "b"} << "c" << QStringList{"a", "b", "c"} << "c";
    QTest::newRow("duplicate selected")
        << QStringList{"a", "b", "c"} << "b" << QStringList{"a", "b", "c"} << "b";
    // s050x would belong right after s050, but a full list neither grows nor drops an entry, and
    // nothing gets selected. A server that is already listed can still be selected, as the next
    // row shows.
    QTest::newRow("full: new one ignored") << hundred << "s050x" << hundred << "";
    QTest::newRow("full: listed one selected") << hundred << "s042" << hundred << "s042";
  }
  void serverList() {
    QFETCH(QStringList, before);
    QFETCH(QString, server);
    QFETCH(QStringList, after);
    QFETCH(QString, selected);
    QuavelConnectList list;
    {
      // The starting text goes in with the list's signals off and before the spy exists, so the
      // spy sees only what updateSelection emits.
      const QSignalBlocker block(&list);
      list.setPlainText(before.join(QLatin1Char('\n')));
    }
    QSignalSpy spy(&list, SIGNAL(valueChanged(const QString)));
    list.updateSelection(server);
    QCOMPARE(list.lines(), after);
    QCOMPARE(list.textCursor().selectedText(), selected);
    if (selected.isEmpty())
      QCOMPARE(spy.count(), 0);
    else
      QCOMPARE(spy.last().at(0).toString(), selected);
  }

  void pickingALineFillsTheServerField() {
    c->server.list.setPlainText(QStringLiteral("alpha:1\nbeta:2\ngamma:3"));
    c->server.list.updateSelection(2);
    QCOMPARE(c->server.edit.text(), QStringLiteral("gamma:3"));
    c->server.list.updateSelection(0);
    QCOMPARE(c->server.edit.text(), QStringLiteral("alpha:1"));
  }

  // Each row has one bad input, apart from the second: there both server and nickname are bad, and
  // the message shows which is checked first. The last row has a single colon, so it passes the
  // parser and fails only when the service name is looked up.
  void refusedConnects_data() {
    QTest::addColumn<QString>("nick");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("icon_size");  // 0: no icon
    QTest::addColumn<QString>("message");
    QTest::newRow("two colons") << "alice"
                                << "a:b:c"
                                << "" << 0 << "Invalid server name: a:b:c";
    QTest::newRow("server checked before nickname") << ""
                                                    << "::1"
                                                    << "" << 0 << "Invalid server name: ::1";
    // The message ends after the colon because the nickname is quoted trimmed, and three spaces
    // trim to nothing.
    QTest::newRow("blank nickname") << "   "
                                    << "127.0.0.1"
                                    << "" << 0 << "Invalid nick name: ";
    QTest::newRow("password junk") << "alice"
                                   << "127.0.0.1"
                                   << "q1" << 0 << "Invalid password name: q1";
    // One byte over the limit; iconOfExactly1000Bytes covers the limit itself.
    QTest::newRow("icon of 1001 bytes")
        << "alice"
        << "127.0.0.1"
        << "" << 1001 << "Icon size is bigger than 1000 bytes.\nTry selecting another icon.";
    QTest::newRow("unknown service") << "alice"
                                     << "127.0.0.1:nosuchservice"
                                     << "" << 0 << "Could not resolve server at: 127.0.0.1:nosuchservice";
  }
  void refusedConnects() {
    QFETCH(QString, nick);
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(int, icon_size);
    QFETCH(QString, message);
    if (icon_size > 0) useIconOfSize(icon_size);
    fill(nick, server, password);
    // Has to exist before the connect, as it records each box as title|text and the list is
    // compared as soon as handle_connect returns.
    BoxWatcher boxes;
    c->handle_connect();
    QCOMPARE(boxes.seen, QStringList{QStringLiteral("CONNECT|") + message});
    QVERIFY(!quavel_client->connected());
    // A refusal must not leave part of the opening messages behind, nor remember the server in the
    // list.
    QVERIFY(panels_queue().isEmpty());
    QVERIFY(c->buttons.b_connect.isEnabled());
    QVERIFY(c->server.list.toPlainText().isEmpty());
  }

  // The four opening messages as the server reads them.
  void connectSequence_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("multi_port");
    QTest::addColumn<int>("downlink");
    QTest::addColumn<int>("uplink");
    QTest::addColumn<QByteArray>("icon");
    QTest::addColumn<QByteArray>("password_bytes");
    QTest::addColumn<char>("flags");
    QTest::addColumn<char>("downlink_code");
    QTest::addColumn<char>("uplink_code");
    QTest::newRow("no password, multi-port, defaults")
        << "" << 0 << 1 << 1 << QByteArray() << QByteArray(8, 0) << char(2) << char(1) << char(1);
    QTest::newRow("password, single port, stereo 16 bit down, disabled up")
        << "1f2e3d4c5b6a7988" << 1 << 6 << 0 << QByteArray("<svg>")
        << QByteArray("\x88\x79\x6a\x5b\x4c\x3d\x2e\x1f", 8) << char(0) << char(4) << char(62);
    // Parsing stops at the g, leaving 0xabc, which is sent low byte first as bc 0a and six zeros.
    // The icon is 7 bytes long, so it needs one byte of padding.
    QTest::newRow("digits then junk, 24 bit mono")
        << "abcg" << 0 << 3 << 3 << QByteArray("<svg/>1") << QByteArray("\xbc\x0a\0\0\0\0\0\0", 8) << char(2)
        << char(5) << char(5);
  }
  void connectSequence() {
    QFETCH(QString, password);
    QFETCH(int, multi_port);
    QFETCH(int, downlink);
    QFETCH(int, uplink);
    QFETCH(QByteArray, icon);
    QFETCH(QByteArray, password_bytes);
    QFETCH(char, flags);
    QFETCH(char, downlink_code);
    QFETCH(char, uplink_code);

    if (!icon.isEmpty()) {
      const QString path = tmp.filePath(QStringLiteral("seq.svg"));
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(icon);
      f.close();
      c->icon.icons[13].path = path;
      c->icon.setSelection(13);
    }
    c->buttons.multi_port.setCurrentIndex(multi_port);
    // The combo index is not the code that is sent: index 6 goes out as 4, index 3 as 5 and index
    // 0 as 62.
    quavel_window->config->downlink.select(downlink);
    quavel_window->config->uplink.select(uplink);
    panels_clear_queue();  // format changes while disconnected queue nothing
    fill(QStringLiteral(" alice "), QStringLiteral("  127.0.0.1:%1 ").arg(TEST_SERVER_PORT), password);

    BoxWatcher boxes;
    // Taken before the connect, since the first message carries the tick count.
    const uint16_t ticks = quavel_ticks.load();  // no tick thread runs here
    c->handle_connect();
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(quavel_client->connected());

    const QList<QByteArray> q = panels_queue();
    QCOMPARE(q.size(), 4);
    // The first byte of each message is its length in 4-byte words, header included: this one has
    // 6 + 2 + 8 + 1 + 3 = 20 bytes, hence 5. The explicit lengths are needed because the literals
    // contain zero bytes, at which QByteArray would otherwise stop.
    QByteArray ping("\x05\x41\0\0\0\0", 6);
    // Low byte first: a count of 0x1234 goes out as 34 12.
    ping += char(ticks & 0xff);
    ping += char(ticks >> 8);
    ping += password_bytes;
    ping += flags;
    ping += QByteArray(3, 0);
    QCOMPARE(q[0].toHex(), ping.toHex());
    QCOMPARE(q[1].toHex(), (QByteArray("\x02\x40\0\0", 4) + downlink_code + QByteArray(3, 0)).toHex());
    QCOMPARE(q[2].toHex(), QByteArray("\x03\x44\0\0alice\0\0\0", 12).toHex());
    QByteArray icon_msg;
    // Rounds the icon up to whole words and adds one for the header: 7 bytes give 1 + 10 / 4 = 3.
    icon_msg += char(1 + (icon.size() + 3) / 4);
    icon_msg += char(67);
    icon_msg += QByteArray(2, 0);
    icon_msg += icon;
    // Icons are padded with spaces, while the nickname above is padded with zeros. 5 bytes need 3;
    // the outer remainder turns 4 into 0 when the size is already a multiple of four.
    icon_msg += QByteArray((4 - icon.size() % 4) % 4, ' ');
    QCOMPARE(q[3].toHex(), icon_msg.toHex());

    {
      QMutexLocker locker(&quavel_client->lock);
      // The uplink format appears in none of the four messages; it is only kept in the client for
      // sending.
      QCOMPARE(int(quavel_client->send_format), int(uint8_t(uplink_code)));
      // The table is filled with consecutive ports in the single-port row too, and every entry
      // uses the one IPv4 socket.
      for (int k = 0; k < QUAVEL_PORTS; k++) {
        QCOMPARE(int(quavel_client->address[k].port()), TEST_SERVER_PORT + k);
        QCOMPARE(quavel_client->address[k].fd, quavel_socket_v4[0].fd);
      }
    }
    // The server is remembered trimmed, without the spaces typed around it.
    QCOMPARE(c->server.list.lines(), QStringList{QStringLiteral("127.0.0.1:%1").arg(TEST_SERVER_PORT)});
    QCOMPARE(quavel_window->mixer->local.name.text(), QStringLiteral("alice"));
    // Compared whole, version included, so a change of version needs a change here.
    QCOMPARE(quavel_window->windowTitle(), QStringLiteral("QUAVEL Online Jamming Client v1.2.8 - alice"));
    QVERIFY(!c->buttons.b_connect.isEnabled());
    QVERIFY(c->buttons.b_disconnect.isEnabled());
    QVERIFY(!c->name.edit.isEnabled());
    QVERIFY(!c->icon.icons[0].clickable);
    QVERIFY(c->buttons.b_reset.isEnabled());
  }

  void iconOfExactly1000Bytes() {
    useIconOfSize(QUAVEL_ICON_BYTES_MAX);
    fill(QStringLiteral("bob"), QStringLiteral("127.0.0.1:%1").arg(TEST_SERVER_PORT), QString());
    BoxWatcher boxes;
    c->handle_connect();
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(quavel_client->connected());
    const QList<QByteArray> q = panels_queue();
    QCOMPARE(q.size(), 4);
    // 1000 is a multiple of four, so no padding follows the 4-byte header. The length byte becomes
    // 1 + 250 = 251, which still fits in one byte.
    QCOMPARE(q[3].size(), 4 + QUAVEL_ICON_BYTES_MAX);
  }

  void disconnectResets_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("button on the SERVER tab") << "button" << QStringList();
    QTest::newRow("time-out on the SERVER tab") << "timeout" << QStringList();
    QTest::newRow("time-out on the MIXER tab")
        << "timeout-mixer" << QStringList{"DISCONNECTED|You were disconnected from the server!"};
  }
  void disconnectResets() {
    QFETCH(QString, how);
    QFETCH(QStringList, boxes);
    fill(QStringLiteral("carol"), QStringLiteral("127.0.0.1:%1").arg(TEST_SERVER_PORT), QString());
    c->handle_connect();
    QVERIFY(quavel_client->connected());
    QuavelMixer *m = quavel_window->mixer;
    m->handle_fader_name(0, 3, new QString(QStringLiteral("dave")));
    // Marks strip 3 as the client's own, so that self_strip has something to lose in the
    // disconnect.
    m->handle_fader_self(0, 3);
    QVERIFY(!m->peers[3].isHidden());
    // Fader and mute are moved off their defaults, 1.0 and unlatched; otherwise the reset checked
    // below would pass without doing anything.
    m->peers[3].fader.setValue(0.25f);
    m->peers[3].handleMute();
    {
      QMutexLocker locker(&quavel_client->lock);
      // One MIDI note-on message, so that the ring is not empty when the disconnect has to clear
      // it.
      const uint8_t midi[3] = {0x90, 60, 100};
      quavel_midi_rings[0].put(midi, 3);
    }

    BoxWatcher watcher;
    // The tab must change before the trigger, because the same time-out shows a box on the MIXER
    // tab and none on the SERVER tab.
    if (how == QLatin1String("timeout-mixer")) quavel_window->handle_mixer();
    // The other rows emit the packet queue's signal by hand, which gives the time-out without
    // waiting for one.
    if (how == QLatin1String("button"))
      c->buttons.b_disconnect.click();
    else
      emit quavel_client->output_pkt.pendingTimeout();
    QTRY_COMPARE(watcher.seen, boxes);

    QVERIFY(!quavel_client->connected());
    QVERIFY(panels_queue().isEmpty());
    QCOMPARE(quavel_midi_rings[0].count, uint64_t(0));
    QVERIFY(m->self_strip == nullptr);
    // Goes over all strips, not just the one that was used.
    for (int i = 0; i < QUAVEL_PEERS_MAX; i++) {
      QVERIFY(m->peers[i].isHidden());
      QVERIFY(m->peers[i].name.text().isEmpty());
      QCOMPARE(m->peers[i].fader.value, 1.0f);
      QVERIFY(!m->peers[i].b_mute.latched);
    }
    QCOMPARE(m->local.name.text(), QStringLiteral("carol"));  // the local strip keeps its name
    QVERIFY(c->buttons.b_connect.isEnabled());
    QVERIFY(c->icon.icons[0].clickable);

    // A second disconnect, on any tab, has nothing to do.
    BoxWatcher again;
    quavel_window->handle_mixer();
    c->handle_disconnect();
    // Lets the event loop run, so that a box opened with a delay would be recorded before the
    // comparison.
    QTest::qWait(30);
    QCOMPARE(again.seen, QStringList());
  }
};

QTEST_MAIN(tst_connect)
#include "tst_connect.moc"
