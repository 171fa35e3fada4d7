/*
 * Sends chat and lyrics lines to the server and shows the lines that arrive from it. Outgoing text
 * from both editors goes through send_text, which queues it on the client peer under the peer's
 * lock. Incoming text arrives through two callbacks, chat_sink and lyrics_sink, which the panels
 * install in their constructors and remove in their destructors, so the peer must exist before the
 * panels do. Received lyrics go into a three-slot ring that addLine fills, a timer advances and
 * paintEvent draws.
 */
#include "gui/chat.h"

#include <QFontDialog>
#include <QFontInfo>
#include <QKeyEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QTextCursor>

#include "gui/client_window.h"
#include "gui/config.h"
#include "peer/client_peer.h"
#include "protocol/protocol.h"

// Queues one chat or lyrics line on the reliable channel; dropped unless connected.
static void send_text(uint8_t type, const QByteArray &bytes) {
  if (quavel_client == nullptr) return;
  // Held through the append, so that the connected() check and the queueing form one step for
  // other threads that take this lock.
  QMutexLocker locker(&quavel_client->lock);
  if (!quavel_client->connected()) return;
  auto *node = new quavel_message_node;
  // This limit counts UTF-8 bytes, whereas QUAVEL_CHAT_LINE_MAX counts characters before encoding.
  const size_t n = size_t(bytes.size()) < QUAVEL_RAW_DATA_MAX ? size_t(bytes.size()) : QUAVEL_RAW_DATA_MAX;
  setRawData(node->data, type, reinterpret_cast<const uint8_t *>(bytes.constData()), n, 0);
  quavel_client->append_message_locked(node);
}

// Falls back to 0 while the window or its config panel does not exist.
static float effects_volume() {
  if (quavel_window == nullptr || quavel_window->config == nullptr) return 0.0f;
  return quavel_window->config->effectsVolume();
}

// ---------------------------------------------------------------------------

QuavelChatLyrics::QuavelChatLyrics(QWidget *parent)
    : QuavelGroupBox(parent), b_send(tr("Send a line of l&yrics")) {
  setTitle(tr("Send lyrics"));
  edit.setTabChangesFocus(true);
  grid.addWidget(&edit, 0, 0, 1, 2);
  grid.addWidget(&b_send, 1, 1);
  grid.setRowStretch(0, 1);
  grid.setColumnStretch(0, 1);
  connect(&b_send, SIGNAL(released()), this, SLOT(handle_send_lyrics()));
}

// Works on a copy of the cursor and writes it back at the end, which is what steps through the
// text: with the lines "ab" and "cd" and the cursor in the first, it returns "ab" with its line
// break and leaves the cursor before the c, so the next press sends "cd". On the last line the
// step right has nowhere to go, and the same line is sent again.
QByteArray QuavelChatLyrics::takeLine() {
  QTextCursor cursor = edit.textCursor();
  cursor.movePosition(QTextCursor::StartOfLine);
  cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
  // Takes in the paragraph break, or at a soft wrap the wrapped line's last character, and so puts
  // the cursor at the start of the following line.
  cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor);
  // The selection marks the end of a paragraph with U+2029; send a plain line break.
  QString text = cursor.selectedText().left(QUAVEL_CHAT_LINE_MAX);
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  edit.setTextCursor(cursor);
  return text.toUtf8();
}

void QuavelChatLyrics::handle_send_lyrics() { send_text(QUAVEL_TYPE_LYRICS_REQUEST, takeLine()); }

QuavelChatBox::QuavelChatBox(QWidget *parent)
    : QuavelGroupBox(parent), b_send(tr("SEND")), b_clear(tr("CLEA&R")) {
  setTitle(tr("Chat box"));
  history.setReadOnly(true);
  // Past 1000 paragraphs the oldest is dropped for each one added, which bounds memory over a long
  // session.
  history.setMaximumBlockCount(QUAVEL_CHAT_HISTORY_LINES);
  history.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  line.setMaxLength(QUAVEL_CHAT_LINE_MAX);
  grid.addWidget(&history, 0, 0, 1, 3);
  grid.addWidget(&line, 1, 0);
  grid.addWidget(&b_send, 1, 1);
  grid.addWidget(&b_clear, 1, 2);
  grid.setRowStretch(0, 1);
  grid.setColumnStretch(0, 1);
  connect(&b_send, SIGNAL(released()), this, SLOT(handle_send_chat()));
  connect(&line, SIGNAL(returnPressed()), this, SLOT(handle_send_chat()));
  connect(&b_clear, SIGNAL(released()), this, SLOT(handle_clear_chat()));
}

// The text is read before the field is cleared, and the field empties whether or not send_text
// could queue the line.
void QuavelChatBox::handle_send_chat() {
  const QByteArray bytes = line.text().toUtf8();
  line.clear();
  send_text(QUAVEL_TYPE_CHAT_REQUEST, bytes);
}

void QuavelChatBox::handle_clear_chat() { history.clear(); }

QuavelChat::QuavelChat(QWidget *parent) : QuavelTWidget(parent), grid(this) {
  grid.addWidget(&lyrics, 0, 0);
  grid.addWidget(&box, 1, 0);
  grid.setRowStretch(0, 1);
  grid.setRowStretch(1, 1);
  // The callback captures this, so the destructor has to remove it before the panel is gone.
  if (quavel_client != nullptr) quavel_client->chat_sink = [this](const QString &text) { addChatLine(text); };
}

QuavelChat::~QuavelChat() {
  if (quavel_client != nullptr) quavel_client->chat_sink = nullptr;
}

void QuavelChat::addChatLine(const QString &text) {
  box.history.appendPlainText(text);
  // Scrolls the view to the newest line.
  box.history.moveCursor(QTextCursor::End);
  if (!isVisible() && quavel_window != nullptr) quavel_window->b_chat.startFlash();
  if (quavel_client != nullptr) quavel_client->trigger_effect(0, effects_volume());
}

// ---------------------------------------------------------------------------

QuavelLyrics::QuavelLyrics(QWidget *parent) : QuavelTWidget(parent) {
  connect(&timer, SIGNAL(timeout()), this, SLOT(handle_watchdog()));
  // Runs while the panel is hidden too, so a line that arrives behind another tab finishes its
  // scroll there.
  timer.start(QUAVEL_LYRICS_TICK_MS);
  // Accepts focus by click and Tab, since keyPressEvent needs it to see Escape.
  setFocusPolicy(Qt::StrongFocus);
  if (quavel_client != nullptr) quavel_client->lyrics_sink = [this](const QString &text) { addLine(text); };
}

QuavelLyrics::~QuavelLyrics() {
  if (quavel_client != nullptr) quavel_client->lyrics_sink = nullptr;
}

// Writes at next_line and steps it round the ring: 0, 1, 2, 0. At rest top_line equals next_line
// and that slot has scrolled off the top, so replacing its text disturbs nothing visible. The zero
// height is a placeholder until paintEvent measures the text, which relayout makes it do before
// the final pass.
void QuavelLyrics::addLine(const QString &text) {
  lines[next_line].height = 0;
  lines[next_line].text = text;
  next_line = (next_line + 1) % QUAVEL_LYRICS_BANDS;
  relayout = true;
  if (!isVisible() && quavel_window != nullptr) quavel_window->b_lyrics.startFlash();
}

// scroll_step climbs to 5 and rests there. Once addLine has moved next_line ahead, top_line
// advances one slot and the count restarts at 0, which puts the new line last of the three. The
// scroll then takes five ticks of 66 ms, about a third of a second. At rest this returns without
// update(), so an idle panel is not repainted.
void QuavelLyrics::handle_watchdog() {
  if (scroll_step >= QUAVEL_LYRICS_STEPS) {
    if (top_line == next_line) return;
    top_line = (top_line + 1) % QUAVEL_LYRICS_BANDS;
    scroll_step = 0;
  } else {
    scroll_step++;
  }
  update();
}

void QuavelLyrics::paintEvent(QPaintEvent *) {
  const int w = rect().width();
  const int h = rect().height();
  // Unless a font was picked, the size follows the panel: a width of 800 gives 50 pixels. Widths
  // below 16 are skipped because Qt rejects a pixel size of 0.
  if (!custom_font && w / 16 > 0) font.setPixelSize(w / 16);

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The second pass runs only after addLine. The offset comes from the height stored for the top
  // slot, which the first pass may just have changed, so the second paints over it with measured
  // heights.
  for (int pass = 0; pass < 2; pass++) {
    // Undoes the fade left by the previous pass, so that the black fill covers it completely.
    p.setOpacity(1.0);
    p.fillRect(QRect(0, 0, w, h), QColor(0, 0, 0, 255));
    // Slides everything up by a share of the top slot: 40 pixels for a height of 100 at step 2. At
    // step 5 the whole slot is above the view.
    float offset = -(lines[top_line].height * scroll_step / QUAVEL_LYRICS_STEPS);
    p.setFont(font);
    const int s = QFontInfo(font).pixelSize();
    for (int k = 0; k < QUAVEL_LYRICS_BANDS; k++) {
      auto &slot = lines[(top_line + k) % QUAVEL_LYRICS_BANDS];
      const QRect measured = p.boundingRect(
          QRect(0, 0, w, h),
          Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip | Qt::TextWordWrap | Qt::TextDontPrint, slot.text);
      const int b = int(float(measured.height()) + float(s));
      const int y = int(float(s) * 0.5f + offset);
      p.setPen(Qt::white);
      p.setBrush(Qt::white);
      // Only the last slot, the newest line, fades in: invisible at step 0, full at step 5.
      p.setOpacity(k < 2 ? 1.0 : double(scroll_step) / QUAVEL_LYRICS_STEPS);
      p.drawText(QRect(QPoint(0, y), QPoint(w - 1, y + b - 1)),
                 Qt::AlignHCenter | Qt::AlignTop | Qt::AlignVCenter | Qt::TextDontClip | Qt::TextWordWrap,
                 slot.text);
      slot.height = float(b);
      offset += float(b);
    }
    if (!relayout) break;
    relayout = false;
  }
}

// OK pins the chosen font through custom_font; Cancel returns to sizing by width, from the next
// paint on.
void QuavelLyrics::handle_font_dialog() {
  bool ok = false;
  QFont chosen = QFontDialog::getFont(&ok, font, this, QString());
  if (ok) {
    chosen.setPixelSize(QFontInfo(chosen).pixelSize());
    font = chosen;
    custom_font = true;
    update();
  } else {
    custom_font = false;
  }
}

// Flips only the full-screen bit of the top-level window, so a maximized window comes back
// maximized.
void QuavelLyrics::handle_fullscreen() {
  QWidget *top = window();
  top->setWindowState(top->windowState() ^ Qt::WindowFullScreen);
}

// handle_fullscreen toggles, so the state is tested first; otherwise Escape would also enter full
// screen.
void QuavelLyrics::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape && (window()->windowState() & Qt::WindowFullScreen)) handle_fullscreen();
}

void QuavelLyrics::mouseDoubleClickEvent(QMouseEvent *) { handle_fullscreen(); }
