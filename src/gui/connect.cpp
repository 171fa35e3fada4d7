/*
 * Collects nickname, password, icon and server for a session, then starts or ends it on the client
 * peer. handle_connect() checks its inputs and resolves the server before it changes anything;
 * then it disables the controls, connects under the peer's lock and saves the settings after
 * releasing it. handle_disconnect(), reached from the button or the peer's pendingTimeout(),
 * reverses this, using the enabled state of the connect button to tell whether a session is open.
 * New servers enter the list in sorted order, and a picked line is copied into the server field.
 */
#include "gui/connect.h"

#include <QFile>
#include <QMessageBox>
#include <QMutexLocker>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <cstdio>

#include "gui/client_window.h"
#include "gui/config.h"
#include "gui/mixer.h"
#include "peer/client_peer.h"
#include "socket/transport.h"

static const char window_title[] = "QUAVEL Online Jamming Client v1.2.8";

// Entry 0 means no icon: its path stays empty, so readIconFile() returns no bytes for it. The
// position is the selection number used by setSelection().
static const char *const icon_resources[QUAVEL_ICONS] = {
    nullptr,
    ":/icons/heart.svg",
    ":/icons/bell.svg",
    ":/icons/circle.svg",
    ":/icons/speaker.svg",
    ":/icons/smiley.svg",
    ":/icons/guitar.svg",
    ":/icons/microphone.svg",
    ":/icons/tuba.svg",
    ":/icons/flute.svg",
    ":/icons/waveform.svg",
    ":/icons/sun.svg",
    ":/icons/jack.svg",
    ":/icons/note.svg",
};

// Accepts "host" with the default port, or "host:port". Two or more colons give at least three
// parts and are refused, which includes plain IPv6 literals; the outputs are then left untouched.
// Empty parts are kept, so the text "host:" yields an empty port and is left for resolve() to
// judge.
bool quavel_parse_server_text(const QString &text, QByteArray &host, QByteArray &port) {
  const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
  if (parts.size() == 1) {
    host = parts[0].toLatin1();
    port = QByteArray::number(QUAVEL_DEFAULT_PORT);
    return true;
  }
  if (parts.size() == 2) {
    host = parts[0].toLatin1();
    port = parts[1].toLatin1();
    return true;
  }
  return false;
}

bool quavel_parse_password_text(const QString &text, uint64_t &value) {
  // Cleared first, so an empty password succeeds with 0 and a failed parse leaves 0 as well. The
  // text is read as hexadecimal: "1F" gives 31, while "xyz" matches nothing and fails.
  value = 0;
  if (text.isEmpty()) return true;
  const QByteArray bytes = text.toLatin1();  // NUL-terminated by QByteArray
  unsigned long long v = 0;
  if (std::sscanf(bytes.constData(), "%llx", &v) != 1) return false;
  value = v;
  return true;
}

// ---------------------------------------------------------------------------

QuavelConnectIcon::QuavelConnectIcon(QWidget *parent) : QuavelGroupBox(parent) {
  setTitle(tr("Select icon"));
  for (unsigned i = 0; i < QUAVEL_ICONS; i++) {
    if (icon_resources[i] != nullptr) {
      icons[i].path = QString::fromLatin1(icon_resources[i]);
      icons[i].svg.load(icons[i].path);
    }
    // Seven icons fill a row, so icon 9 sits in row 1, column 2.
    grid.addWidget(&icons[i], i / 7, i % 7);
    connect(&icons[i], SIGNAL(selected()), this, SLOT(handle_selection()));
  }
  {
    // The selected() signals are already connected at this point; blocking keeps the initial mark
    // from being handled as a user's choice.
    const QSignalBlocker block(&icons[0]);
    icons[0].setMarked(true);
  }
  setCollapsed(true);
}

void QuavelConnectIcon::setSelection(unsigned index) {
  // An unknown index or the current one changes nothing. Otherwise exactly one icon ends up
  // marked, with signals blocked so that marking does not lead into handle_selection().
  if (index >= QUAVEL_ICONS || index == selection) return;
  selection = index;
  for (unsigned i = 0; i < QUAVEL_ICONS; i++) {
    const QSignalBlocker block(&icons[i]);
    icons[i].setMarked(i == index);
  }
  update();
}

void QuavelConnectIcon::handle_selection() {
  for (unsigned i = 0; i < QUAVEL_ICONS; i++) {
    if (sender() == &icons[i]) {
      selection = i;
      break;
    }
  }
  // Marks are rewritten for the whole group, so the previous icon loses its mark. If the sender is
  // none of the icons, the old selection is simply marked again.
  for (unsigned i = 0; i < QUAVEL_ICONS; i++) {
    const QSignalBlocker block(&icons[i]);
    icons[i].setMarked(i == selection);
  }
}

QByteArray QuavelConnectIcon::readIconFile() const {
  const QString &path = icons[selection].path;
  // An empty result stands for no icon as well as for a file that cannot be opened.
  // handle_connect() treats both alike and connects without icon data.
  if (path.isEmpty()) return QByteArray();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

void QuavelConnectIcon::setClickable(bool on) {
  for (unsigned i = 0; i < QUAVEL_ICONS; i++) {
    // Icons already in the wanted state are skipped, which saves their repaint.
    if (icons[i].clickable != on) {
      icons[i].setClickable(on);
      icons[i].update();
    }
  }
}

QuavelConnectName::QuavelConnectName(QWidget *parent) : QuavelGroupBox(parent) {
  setTitle(tr("Enter a nickname"));
  edit.setMaxLength(QUAVEL_NICKNAME_MAX);
  grid.addWidget(&edit, 0, 0);
}

QuavelConnectPassword::QuavelConnectPassword(QWidget *parent) : QuavelGroupBox(parent) {
  setTitle(tr("Enter password, if any"));
  edit.setMaxLength(QUAVEL_PASSWORD_CHARS);
  edit.setEchoMode(QLineEdit::Password);
  grid.addWidget(&edit, 0, 0);
  setCollapsed(true);
}

// ---------------------------------------------------------------------------

QuavelConnectList::QuavelConnectList(QWidget *parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  // Once this limit is exceeded, QPlainTextEdit drops blocks from the top. updateSelection()
  // therefore refuses to add a server to a full list.
  setMaximumBlockCount(QUAVEL_SERVER_LIST_MAX);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  connect(this, SIGNAL(cursorPositionChanged()), this, SLOT(updateSelection()));
}

QStringList QuavelConnectList::lines() const {
  return toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Finds the server or inserts it before the first greater line, then selects it. With "a.org" and
// "c.org" listed, "b.org" is inserted at index 1. This relies on ascending order, compared
// case-sensitively. If the list is full and the server is not found, nothing changes, not even the
// selection.
void QuavelConnectList::updateSelection(const QString &server) {
  QStringList list = lines();
  const int full = QUAVEL_SERVER_LIST_MAX;
  int index = -1;
  bool inserted = false;
  for (int i = 0; i < list.size(); i++) {
    if (list[i] == server) {
      index = i;
      break;
    }
    if (list[i] > server) {
      if (list.size() >= full) return;
      list.insert(i, server);
      index = i;
      inserted = true;
      break;
    }
  }
  if (index < 0) {
    if (list.size() >= full) return;
    list.append(server);
    index = list.size() - 1;
    inserted = true;
  }
  if (inserted) {
    // The text is rebuilt without empty lines, so afterwards the list index is also the block
    // number and needs no translation.
    setPlainText(list.join(QLatin1Char('\n')));
  } else {
    // A hand-edited list may keep empty lines: count only the others.
    int seen = -1;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
      // With blocks "", "a" and "b", server "b" has list index 1 but block number 2: seen reaches
      // 0 at "a" and 1 at "b". The loop must stop right there, since index now holds a block
      // number.
      if (!b.text().isEmpty() && ++seen == index) {
        index = b.blockNumber();
        break;
      }
    }
  }
  updateSelection(index);
}

// Selects a whole line. An index of 0 or more moves there first; a negative one stays on the
// cursor's line.
void QuavelConnectList::updateSelection(int index) {
  QTextCursor cursor = textCursor();
  const int before = cursor.blockNumber();
  if (index >= 0) {
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::Down, QTextCursor::MoveAnchor, index);
  }
  cursor.movePosition(QTextCursor::StartOfLine);
  cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
  const QString text = cursor.selectedText();
  // Moving within the same line stays silent, so the server field is not overwritten without need.
  // -1 forces the signal, and an empty line never sends one.
  if ((index == -1 || cursor.blockNumber() != before) && !text.isEmpty()) emit valueChanged(text);
  // This may raise cursorPositionChanged() and run the slot again. The line is selected by then
  // and the cursor already at its end, so the repetition settles.
  setTextCursor(cursor);
}

void QuavelConnectList::mousePressEvent(QMouseEvent *event) {
  QPlainTextEdit::mousePressEvent(event);
  // The base class has placed the cursor by now. Passing -1 reports the line even if it was
  // current before, so clicking it again restores an edited server field.
  updateSelection(-1);
}

QuavelConnectServer::QuavelConnectServer(QWidget *parent) : QuavelGroupBox(parent) {
  setTitle(tr("Enter server location"));
  edit.setText(QStringLiteral(QUAVEL_DEFAULT_SERVER));
  grid.addWidget(&edit, 0, 0);
  grid.addWidget(&list, 1, 0);
  grid.setRowStretch(1, 1);
}

QuavelConnectButtons::QuavelConnectButtons(QWidget *parent)
    : QWidget(parent),
      grid(this),
      b_reset(tr("&Reset server list")),
      b_connect(tr("C&onnect")),
      b_disconnect(tr("&Disconnect")) {
  // The order matters: handle_connect() takes index 0 as multiport on.
  multi_port.addItem(tr("Multiport ON"));
  multi_port.addItem(tr("Multiport OFF"));
  grid.addWidget(&b_reset, 0, 0);
  grid.setColumnStretch(1, 1);
  grid.addWidget(&multi_port, 0, 2);
  grid.setColumnStretch(3, 1);
  grid.addWidget(&b_connect, 0, 4);
  grid.addWidget(&b_disconnect, 0, 5);
}

// ---------------------------------------------------------------------------

QuavelConnect::QuavelConnect(QWidget *parent) : QWidget(parent), grid(this) {
  grid.addWidget(&icon, 0, 0);
  grid.addWidget(&name, 1, 0);
  grid.addWidget(&password, 2, 0);
  grid.addWidget(&server, 3, 0);
  grid.setRowStretch(4, 1);
  grid.addWidget(&buttons, 5, 0);

  connect(&server.list, SIGNAL(valueChanged(const QString)), &server.edit, SLOT(setText(const QString &)));
  connect(&buttons.b_reset, SIGNAL(released()), this, SLOT(handle_reset()));
  connect(&buttons.b_connect, SIGNAL(released()), this, SLOT(handle_connect()));
  connect(&buttons.b_disconnect, SIGNAL(released()), this, SLOT(handle_disconnect()));
  // The timeout is only wired up if the peer exists when this widget is built, so create the peer
  // first.
  if (quavel_client != nullptr)
    connect(&quavel_client->output_pkt, SIGNAL(pendingTimeout()), this, SLOT(handle_disconnect()));
  buttons.b_disconnect.setEnabled(false);
}

// Switches between disconnected (true) and connected (false). The two buttons must stay opposites,
// because handle_disconnect() reads the connect button as the session state.
void QuavelConnect::setEditable(bool on) {
  icon.setClickable(on);
  buttons.b_connect.setEnabled(on);
  buttons.b_disconnect.setEnabled(!on);
  buttons.multi_port.setEnabled(on);
  name.edit.setEnabled(on);
  password.edit.setEnabled(on);
  server.edit.setEnabled(on);
  server.list.setEnabled(on);
}

void QuavelConnect::handle_reset() { server.list.setPlainText(QString()); }

void QuavelConnect::fail(const QString &text) {
  QMessageBox::information(this, tr("CONNECT"), text, QMessageBox::Ok);
}

void QuavelConnect::handle_connect() {
  const QString nick = name.edit.text().trimmed();
  const QString where = server.edit.text().trimmed();
  const QString pass = password.edit.text().trimmed();
  const int multi = buttons.multi_port.currentIndex();

  QByteArray host, port;
  if (!quavel_parse_server_text(where, host, port)) return fail(tr("Invalid server name: %1").arg(where));
  if (nick.isEmpty()) return fail(tr("Invalid nick name: %1").arg(nick));
  uint64_t pass_value = 0;
  if (!quavel_parse_password_text(pass, pass_value)) return fail(tr("Invalid password name: %1").arg(pass));
  const QByteArray icon_bytes = icon.readIconFile();
  if (icon_bytes.size() > QUAVEL_ICON_BYTES_MAX)
    return fail(tr("Icon size is bigger than 1000 bytes.\nTry selecting another icon."));
  quavel_socket_address remote;
  // IPv6 is tried only if the IPv4 lookup fails, so a host with both is reached over IPv4.
  if (!resolve(quavel_socket_v4[0], host.constData(), port.constData(), remote) &&
      !resolve(quavel_socket_v6[0], host.constData(), port.constData(), remote))
    return fail(tr("Could not resolve server at: %1").arg(where));

  server.list.updateSelection(where);
  setEditable(false);

  const QByteArray nick_utf8 = nick.toUtf8();
  {
    QMutexLocker locker(&quavel_client->lock);
    QuavelConfig *config = quavel_window->config;
    // Downlink comes before uplink. Both codes have the same type, so the compiler would not
    // notice a swap.
    quavel_client->connect_locked(remote, pass_value, multi == 0, config->downlink.code, config->uplink.code,
                                  nick_utf8, icon_bytes);

    QuavelStrip &local = quavel_window->mixer->local;
    local.name.setText(nick);
    local.icon.loadData(icon_bytes);
    local.icon.update();
    quavel_window->setWindowTitle(QString::fromLatin1(window_title) + QStringLiteral(" - ") + nick);
  }
  // Outside the lock: storing the password waits for the credential service
  // while events are processed, and those may need the peer's lock themselves.
  quavel_window->saveSettings();
}

void QuavelConnect::handle_disconnect() {
  // An enabled connect button means no session is open, so a late timeout or a repeated call ends
  // here without a second disconnect.
  if (buttons.b_connect.isEnabled()) return;
  setEditable(true);
  {
    QMutexLocker locker(&quavel_client->lock);
    quavel_client->disconnect_locked();
  }
  quavel_window->mixer->resetPeers();
  // The button can only be clicked while this page is visible. The message is for a session that
  // ends while another page is showing, where the re-enabled controls would go unnoticed.
  if (!isVisible())
    QMessageBox::information(this, tr("DISCONNECTED"), tr("You were disconnected from the server!"),
                             QMessageBox::Ok);
}
