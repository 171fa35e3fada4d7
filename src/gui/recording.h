#pragma once
// The FILE tab: playback (position slider, STOP, START), recording (STOP,
// START) and the list of recordings in the music folder. It owns the recorder
// engine, registers it with the client peer (whose audio path runs its taps)
// and drives it with a 500 ms watchdog. Main thread.

#include <QGridLayout>
#include <QPlainTextEdit>
#include <QSlider>
#include <QString>
#include <QTimer>

#include "gui/widgets.h"
#include "recording/recorder.h"

#define QUAVEL_RECORDING_WATCHDOG_MS 500

class QuavelPlaybackBox : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelPlaybackBox(QWidget *parent = nullptr);
  QuavelPushButton b_stop;
  QuavelPushButton b_start;
  QSlider slider;
};

class QuavelRecordingBox : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelRecordingBox(QWidget *parent = nullptr);
  QuavelPushButton b_stop;
  QuavelPushButton b_start;
};

// One recording name per line; whatever line the user picks becomes fully
// selected, and that selection names the file START plays.
class QuavelFileListBox : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit QuavelFileListBox(QWidget *parent = nullptr);
  QString selection() const { return textCursor().selectedText(); }

 signals:
  void valueChanged(QString);

 public slots:
  void updateSelection(int line);
  void updateSelection() { updateSelection(-1); }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
};

class QuavelRecording : public QuavelTWidget {
  Q_OBJECT
 public:
  explicit QuavelRecording(QWidget *parent = nullptr);
  ~QuavelRecording() override;

  QGridLayout grid;
  QuavelPlaybackBox playback;
  QuavelRecordingBox record;
  QuavelFileListBox files;
  QTimer watchdog;
  quavel_recorder recorder;

  // Lists the folder's recordings, keeping the selected one selected.
  void refreshFileList();

 public slots:
  void handle_start_record();
  void handle_stop_record();
  void handle_start_playback();
  void handle_stop_playback();
  void handle_slider_value(int value);
  void handle_watchdog();

 private slots:
  void handle_error(const QString &title, const QString &text);
  void handle_slider_moved(int value);
};
