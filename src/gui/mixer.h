#pragma once
// The MIXER tab: the local "Balance" strip and one strip per server slot. Peer
// strip changes go to the server at once through the client peer's queue; the
// local strip stays here and is read by the main window's watchdog. Main thread.

#include <QGridLayout>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <cstdint>

#include "core/quavel.h"
#include "gui/equalizer.h"
#include "gui/widgets.h"

// Peak magnitude 0..1 to the meter scale 0..1 (logarithmic, 1 -> 1).
float meter_value(float x);

// The fader with its meters, the gain-step bar and the pan dot on the knob.
class QuavelSlider : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelSlider(QWidget *parent = nullptr);

  bool dragging = false;
  QRect knob;
  QPoint last_pos;
  float value = 0;
  float pan = 0;
  float levels[2] = {0, 0};
  int32_t gain = 0;

  void setValue(float v);  // emits valueChanged() when it changed
  void setPan(float p);
  void setGain(int g);
  void setLevels(float left, float right);

 signals:
  void valueChanged();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  void moveTo(const QPointF &pos);
};

class QuavelGain : public QObject {
  Q_OBJECT
 public:
  explicit QuavelGain(QWidget *parent = nullptr);
  QuavelPushButton up;
  QuavelPushButton down;

 signals:
  void valueChanged(int delta);

 public slots:
  void handle_gain_up();
  void handle_gain_down();
};

class QuavelPan : public QObject {
  Q_OBJECT
 public:
  explicit QuavelPan(QWidget *parent = nullptr);
  QuavelPushButton left;
  QuavelPushButton right;

 signals:
  void valueChanged(int delta);

 public slots:
  void handle_pan_left();
  void handle_pan_right();
};

// One channel strip; the group's header shows the title and collapses it.
class QuavelStrip : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelStrip(QWidget *parent = nullptr);

  int32_t strip_index = -1;
  QLabel name;
  QuavelIcon icon;
  QuavelGain gain;
  QuavelPan pan;
  QuavelSlider fader;
  QuavelEqualizer eq;
  QuavelPushButton b_eq;
  QuavelPushButton b_inv;
  QuavelPushButton b_mute;
  QuavelPushButton b_solo;
  QString description;

  // Gain step, INV, SOLO and MUTE as the mix bits byte.
  uint8_t bits() const;
  void updateStatus();
  void reset();  // back to an empty slot; sends nothing

 signals:
  void gainChanged(int index);
  void panChanged(int index);
  void bitsChanged(int index);
  void eqChanged(int index);

 public slots:
  void handleSlider();
  void handleSolo();
  void handleMute();
  void handleEQShow();
  void handleEQApply();
  void handleInv();
  void handlePan(int delta);
  void handleGain(int delta);
};

class QuavelMixer : public QScrollArea {
  Q_OBJECT
 public:
  explicit QuavelMixer(QWidget *parent = nullptr);

  QWidget inner;
  QGridLayout grid;
  QuavelStrip local;
  QuavelStrip peers[QUAVEL_PEERS_MAX];
  QuavelStrip *self_strip = nullptr;
  uint32_t columns = 257;

  void setColumns(int n);
  // The disconnect's part: forget the own strip, reset and hide every peer strip.
  void resetPeers();

 public slots:
  void handle_fader_level(uint8_t mix, uint8_t index, float left, float right);
  void handle_fader_name(uint8_t mix, uint8_t index, QString *name);
  void handle_fader_icon(uint8_t mix, uint8_t index, QByteArray *bytes);
  void handle_fader_gain(uint8_t mix, uint8_t index, float value);
  void handle_fader_pan(uint8_t mix, uint8_t index, float pan);
  void handle_fader_eq(uint8_t mix, uint8_t index, QString *text);
  void handle_fader_self(uint8_t mix, uint8_t index);
  void handle_fader_disconnect(uint8_t mix, uint8_t index);
  void handle_bits_changed(int index);
  void handle_gain_changed(int index);
  void handle_pan_changed(int index);
  void handle_eq_changed(int index);
  void handle_local_eq_changed();

 protected:
  void keyPressEvent(QKeyEvent *event) override;

 private:
  QuavelStrip *target(uint8_t mix, uint8_t index);
};
