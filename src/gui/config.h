#pragma once
// The CONFIG tab: uplink and downlink audio formats, audio devices, channels,
// device period and local jitter buffers, sound-effect loudness, mixer columns
// and the lyrics font. Main thread; client peer fields are set under its lock.

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QString>
#include <cstdint>

#include "gui/widgets.h"

#define QUAVEL_FORMATS 9        // "DISABLE" and the eight audio formats
#define QUAVEL_EFFECT_LEVELS 5  // OFF .. MAX
#define QUAVEL_MIXER_COLUMNS_MAX 257
#define QUAVEL_JITTER_MS_MAX 99

// The device layer the panel talks to. The default is the process's sound
// device (sound/jack.h); another table may stand in for a backend that offers
// real choices.
struct quavel_sound_backend {
  void (*rescan)();
  int (*max_devices)();
  const char *(*get_device_name)(int index);
  bool (*is_input_device)(int index);
  bool (*is_output_device)(int index);
  int (*set_input_device)(int index);   // -1 queries
  int (*set_output_device)(int index);  // -1 queries
  const char *(*get_input_status)();
  const char *(*get_output_status)();
  int (*max_input_channel)();
  int (*max_output_channel)();
  int (*set_input_channel)(int side, int channel);   // -1 queries
  int (*set_output_channel)(int side, int channel);  // -1 queries
  int (*toggle_buffer_samples)(int samples);         // -1 queries; result -1 = system default
};
extern const quavel_sound_backend quavel_sound_default_backend;

// Format table: label and audio message type of index 0..8.
const char *quavel_config_format_label(int index);
uint8_t quavel_config_format_code(int index);
// Effect level 0..4 to the sound-effect volume.
float quavel_effect_volume(int level);
// Jitter spin box milliseconds to buffer samples (192..768).
int quavel_jitter_ms_to_samples(int ms);
// The period the "Toggle buffer size" button asks for after current (-1 = default).
int quavel_next_buffer_samples(int current);

class QuavelConfigFormat : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConfigFormat(QWidget *parent = nullptr);

  QuavelPushButton buttons[QUAVEL_FORMATS];
  uint8_t code = 1;
  uint8_t index = 1;
  QString title;

  // Selects a table index as if its button had been pressed; others are ignored.
  void select(int i);
  void refreshTitle();

 signals:
  void valueChanged();

 public slots:
  void handle_selection();
};

class QuavelConfigEffects : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConfigEffects(QWidget *parent = nullptr);

  QuavelPushButton buttons[QUAVEL_EFFECT_LEVELS];
  uint8_t level = 0;
  QString title;

  void select(int i);
  void refreshTitle();
  float volume() const { return quavel_effect_volume(level); }

 signals:
  void valueChanged();

 public slots:
  void handle_selection();
};

class QuavelConfigMixer : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConfigMixer(QWidget *parent = nullptr);
  QLabel label;
  QSpinBox spin;

 public slots:
  void handle_selection();
};

class QuavelDeviceSelection : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelDeviceSelection(QWidget *parent = nullptr);

  QListWidget input_list;
  QListWidget output_list;
  QSpinBox input_left;
  QSpinBox input_right;
  QSpinBox input_jitter;
  QSpinBox output_jitter;
  QSpinBox output_left;
  QSpinBox output_right;
  QLabel input_jitter_label;
  QLabel output_jitter_label;
  QLabel input_status;
  QLabel output_status;
  QuavelPushButton b_toggle_buffer;
  QuavelPushButton b_rescan;
  QLabel buffer_label;

  const quavel_sound_backend *backend = &quavel_sound_default_backend;

  // Device names, ranges and labels from the device layer.
  void refresh();

 signals:
  void reconfigure_audio();

 public slots:
  void handle_reconfigure_audio();
  void handle_rescan_device(bool rescan = true);
  void handle_set_input_device(int index);
  void handle_set_output_device(int index);
  void handle_set_input_left(int value);
  void handle_set_output_left(int value);
  void handle_set_input_right(int value);
  void handle_set_output_right(int value);
  // -1 (the button): next period; 0: only query; > 0: set that period.
  void handle_toggle_buffer_samples(int value = -1);
  void handle_set_input_jitter(int ms);
  void handle_set_output_jitter(int ms);

 public:
  // The label shows the result; returned for the settings store.
  int toggleBufferSamples(int value);
};

class QuavelLyricsFormat : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelLyricsFormat(QWidget *parent = nullptr);
  QuavelPushButton b_font;
};

class QuavelConfig : public QuavelTWidget {
  Q_OBJECT
 public:
  explicit QuavelConfig(QWidget *parent = nullptr);

  QGridLayout grid;
  QuavelConfigMixer mixer;
  QuavelConfigFormat uplink;
  QuavelConfigFormat downlink;
  QuavelDeviceSelection devices;
  QuavelConfigEffects effects;
  QuavelLyricsFormat lyrics;

  // Loudness of the sound effects at the chosen level.
  float effectsVolume() const { return effects.volume(); }
  QuavelPushButton *fontButton() { return &lyrics.b_font; }

 public slots:
  void handle_up_config();
  void handle_down_config();
  void handle_effects_config();

 protected:
  void keyPressEvent(QKeyEvent *event) override;
};
