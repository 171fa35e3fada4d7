/*
 * Connects the recording and playback buttons to one recorder engine and shows the recordings
 * found on disk. A pressed button reaches a handle_ slot, which sets the latches and then calls
 * the engine. Stops and position changes reported by the engine come back through slots here, so
 * the buttons and slider follow it. The watchdog timer passes the selected file name to the
 * engine. From construction to destruction the client peer may hold a pointer to the engine, which
 * is set and cleared under the peer's lock.
 */
#include "gui/recording.h"

#include <QDir>
#include <QMutexLocker>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>

#include "peer/client_peer.h"

// Names this program gives its recordings (see quavel_recorder::makeRecordingName).
static const char recording_prefix[] = "Quavel-";
static const char recording_suffix[] = ".wav";

QuavelPlaybackBox::QuavelPlaybackBox(QWidget *parent)
    : QuavelGroupBox(parent), b_stop(tr("STOP")), b_start(tr("START")), slider(Qt::Horizontal) {
  setTitle(tr("Audio playback"));
  slider.setRange(0, QUAVEL_SLIDER_MAX);
  slider.setValue(0);
  grid.addWidget(&slider, 0, 0, 1, 2);
  grid.addWidget(&b_stop, 1, 0);
  grid.addWidget(&b_start, 1, 1);
  // A latched STOP means "not playing"; the latch is just a display state, so setting it here does
  // not call the engine.
  b_stop.setLatched(true);
}

QuavelRecordingBox::QuavelRecordingBox(QWidget *parent)
    : QuavelGroupBox(parent), b_stop(tr("STOP")), b_start(tr("START")) {
  setTitle(tr("Audio recording"));
  b_stop.color = QColor(255, 127, 127, 255);
  b_start.color = QColor(255, 127, 127, 255);
  grid.addWidget(&b_stop, 0, 0);
  grid.addWidget(&b_start, 0, 1);
  b_stop.setLatched(true);
}

QuavelFileListBox::QuavelFileListBox(QWidget *parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  // The keyboard flag lets the arrow keys move the cursor, which selects lines through the signal
  // connected below.
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  connect(this, SIGNAL(cursorPositionChanged()), this, SLOT(updateSelection()));
}

// Selects a whole line: the given one, counted from zero, or the cursor's own line for -1. The
// moves act on a copy of the cursor, so the widget changes only at setTextCursor.
void QuavelFileListBox::updateSelection(int line) {
  QTextCursor cursor = textCursor();
  const int before = cursor.blockNumber();
  if (line >= 0) {
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::Down, QTextCursor::MoveAnchor, line);
  }
  cursor.movePosition(QTextCursor::StartOfLine);
  cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
  const QString text = cursor.selectedText();
  // With -1 this call reports any non-empty line, even the same one again. With a line number it
  // reports only when the cursor came from another block.
  if ((line == -1 || cursor.blockNumber() != before) && !text.isEmpty()) emit valueChanged(text);
  // If this moves the cursor, cursorPositionChanged re-enters with -1. The nested call arrives at
  // the same end of line, so the position stays put and the recursion stops.
  setTextCursor(cursor);
}

void QuavelFileListBox::mousePressEvent(QMouseEvent *event) {
  // The base class must place the cursor first. The explicit call below covers a click that drops
  // the selection without moving the cursor, which gives no cursorPositionChanged.
  QPlainTextEdit::mousePressEvent(event);
  updateSelection(-1);
}

// ---------------------------------------------------------------------------

QuavelRecording::QuavelRecording(QWidget *parent)
    : QuavelTWidget(parent), grid(this), recorder(quavel_client != nullptr ? &quavel_client->lock : nullptr) {
  grid.addWidget(&playback, 0, 0);
  grid.addWidget(&record, 1, 0);
  grid.addWidget(&files, 2, 0);
  grid.setRowStretch(2, 1);

  connect(&playback.b_stop, SIGNAL(pressed()), this, SLOT(handle_stop_playback()));
  connect(&playback.b_start, SIGNAL(pressed()), this, SLOT(handle_start_playback()));
  connect(&playback.slider, SIGNAL(valueChanged(int)), this, SLOT(handle_slider_value(int)));
  connect(&record.b_stop, SIGNAL(pressed()), this, SLOT(handle_stop_record()));
  connect(&record.b_start, SIGNAL(pressed()), this, SLOT(handle_start_record()));
  connect(&watchdog, SIGNAL(timeout()), this, SLOT(handle_watchdog()));

  connect(&recorder, SIGNAL(errorMessage(const QString &, const QString &)), this,
          SLOT(handle_error(const QString &, const QString &)));
  // The engine's own stops share the STOP buttons' slots, so the engine is told to stop again
  // after it has reported a stop.
  connect(&recorder, SIGNAL(recordingStopped()), this, SLOT(handle_stop_record()));
  connect(&recorder, SIGNAL(playbackStopped()), this, SLOT(handle_stop_playback()));
  connect(&recorder, &quavel_recorder::fileCreated, this, [this](const QString &) { refreshFileList(); });
  connect(&recorder, SIGNAL(sliderChanged(int)), this, SLOT(handle_slider_moved(int)));

  // Registration comes after the connections, so signals caused by the peer's calls already have
  // their receivers.
  if (quavel_client != nullptr) {
    QMutexLocker locker(&quavel_client->lock);
    quavel_client->recorder = &recorder;
  }
  watchdog.start(QUAVEL_RECORDING_WATCHDOG_MS);
  refreshFileList();
}

QuavelRecording::~QuavelRecording() {
  // The recorder member is destroyed after this body, so the peer's pointer must be gone by then.
  // It is cleared only if it still points here, which keeps another panel's registration intact.
  if (quavel_client != nullptr) {
    QMutexLocker locker(&quavel_client->lock);
    if (quavel_client->recorder == &recorder) quavel_client->recorder = nullptr;
  }
}

void QuavelRecording::refreshFileList() {
  const QString folder = recorder.musicFolder();
  QDir dir(folder);
  if (!dir.exists()) QDir().mkpath(folder);
  // Checked again because mkpath can fail; the list then keeps its old text.
  if (!dir.exists()) return;
  const QStringList names = dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::Name);
  // Must be read before setPlainText, which discards the selection.
  const QString selected = files.selection();
  QString text;
  int line = -1;
  int count = 0;
  for (const QString &name : names) {
    if (!name.startsWith(QLatin1String(recording_prefix)) || !name.endsWith(QLatin1String(recording_suffix)))
      continue;
    // Counts accepted names only, so the number matches the line in the text. With Quavel-1.wav,
    // Quavel-2.txt and Quavel-3.wav, the last one selected, the .txt is skipped and line becomes
    // 1.
    if (line < 0 && name == selected) line = count;
    text += name + QLatin1Char('\n');
    count++;
  }
  files.setPlainText(text);
  // The guard matters because -1 would mean "the current line" to updateSelection, not "none".
  if (line >= 0) files.updateSelection(line);
}

void QuavelRecording::handle_start_record() {
  // The latches change before the engine is called, so a stop signal raised inside that call has
  // the last word on the buttons.
  record.b_start.setLatched(true);
  record.b_stop.setLatched(false);
  recorder.setRecording(true);
}

void QuavelRecording::handle_stop_record() {
  record.b_start.setLatched(false);
  record.b_stop.setLatched(true);
  recorder.setRecording(false);
}

void QuavelRecording::handle_start_playback() {
  playback.b_start.setLatched(true);
  playback.b_stop.setLatched(false);
  recorder.setPlaying(true);
}

void QuavelRecording::handle_stop_playback() {
  playback.b_start.setLatched(false);
  playback.b_stop.setLatched(true);
  recorder.setPlaying(false);
}

void QuavelRecording::handle_slider_value(int value) { recorder.seek(value); }

void QuavelRecording::handle_watchdog() { recorder.watchdog(files.selection()); }

void QuavelRecording::handle_error(const QString &title, const QString &text) {
  // Opened from the event loop: a modal box here would run the watchdog again
  // while the engine is still inside it.
  new QuavelMessageBox(this, title, text);
}

void QuavelRecording::handle_slider_moved(int value) {
  // Without the blocker, the engine's own position report would return through handle_slider_value
  // as a seek.
  const QSignalBlocker block(&playback.slider);
  playback.slider.setValue(value);
}
