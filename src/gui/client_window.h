#pragma once
// The client's one window: a row of tab buttons over a stack of panels. Its
// watchdog carries the Balance strip's settings to the client peer and decays
// the input level; closing it disconnects, saves and shuts the audio down.

#include <QGridLayout>
#include <QStackedWidget>
#include <QTimer>
#include <cstdint>

#include "gui/widgets.h"

class QuavelConnect;
class QuavelMixer;
class QuavelLyrics;
class QuavelChat;
class QuavelRecording;
class QuavelConfig;
class QuavelStats;
class QuavelHelp;

// A tab button that can flash to ask for attention until it is clicked.
class QuavelClientButton : public QuavelPushButton {
  Q_OBJECT
 public:
  explicit QuavelClientButton(const QString &text, QWidget *parent = nullptr);

  QTimer flash_timer;
  bool flash = false;
  bool flash_phase = false;

  // Starts (or restarts) flashing, beginning with the faint face.
  void startFlash();

 public slots:
  void handle_timeout();
  void handle_released();

 protected:
  void paintEvent(QPaintEvent *event) override;
};

class QuavelClient : public QuavelTWidget {
  Q_OBJECT
 public:
  QuavelClient();
  ~QuavelClient() override;

  QGridLayout layout;
  QStackedWidget stack;
  QuavelClientButton b_connect;
  QuavelClientButton b_mixer;
  QuavelClientButton b_lyrics;
  QuavelClientButton b_chat;
  QuavelClientButton b_recording;
  QuavelClientButton b_config;
  QuavelClientButton b_stats;
  QuavelClientButton b_help;
  QTimer watchdog;

  QuavelConnect *connect = nullptr;
  QuavelMixer *mixer = nullptr;
  QuavelLyrics *lyrics = nullptr;
  QuavelChat *chat = nullptr;
  QuavelRecording *recording = nullptr;
  QuavelConfig *config = nullptr;
  QuavelStats *stats = nullptr;
  QuavelHelp *help = nullptr;

  // Input device, output device, input left, output left, input right,
  // output right, buffer samples, as read by loadSettings.
  int32_t restored_devices[7] = {-1, -1, -1, -1, -1, -1, -1};

  void loadSettings();  // settings.cpp
  void saveSettings();  // settings.cpp

 public slots:
  void handle_connect();
  void handle_mixer();
  void handle_lyrics();
  void handle_chat();
  void handle_recording();
  void handle_config();
  void handle_stats();
  void handle_help();
  void handle_watchdog();

 protected:
  void closeEvent(QCloseEvent *event) override;
};

// The process's window (client mode), published by the client start-up.
extern QuavelClient *quavel_window;
