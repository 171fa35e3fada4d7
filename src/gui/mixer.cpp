/*
 * Draws the channel strips, turns their controls into requests and shows what the server reports.
 * A user's change runs from button or fader to its strip, which updates its title and emits a
 * signal with its index; for a peer strip the mixer then builds a message and queues it on the
 * client peer. In the other direction, the slots that set a fader block its signals, so that a
 * value from the server does not go back as a new request. Gain step, pan and fader value live in
 * the fader widget; INV, SOLO and MUTE live in their buttons' latches.
 */
#include "gui/mixer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

#include "gui/client_window.h"
#include "gui/config.h"
#include "peer/client_peer.h"
#include "protocol/protocol.h"

#define QUAVEL_GAIN_MIN (-16)  // gain step range of the mix bits (signed 5 bits)
#define QUAVEL_GAIN_MAX 15
// A sixteenth is exact in binary, so stepping away and back lands on exactly 0, which the L and R
// marks in the title depend on.
#define QUAVEL_PAN_STEP 0.0625f  // 33 pan positions from -1 to 1
#define QUAVEL_METER_DOT 16      // meter dot diameter and pitch, pixels

// Logarithmic companding that keeps the sign: 0.1 gives log(26.5) / log(256), about 0.59, so quiet
// signals still light more than half of the meter.
float meter_value(float x) {
  if (x == 0) return 0;
  const float v = std::log(1.0f + 255.0f * std::fabs(x)) / std::log(256.0f);
  return x > 0 ? v : -v;
}

// ---- QuavelSlider

// A meter dot: a point drawn with a 16-pixel pen with round caps, centred in
// a 16 x 16 image.
static QImage meter_dot(const QColor &c) {
  QImage img(QUAVEL_METER_DOT, QUAVEL_METER_DOT, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(c, QUAVEL_METER_DOT, Qt::SolidLine, Qt::RoundCap));
  p.drawPoint(QPointF(QUAVEL_METER_DOT / 2.0, QUAVEL_METER_DOT / 2.0));
  return img;
}

QuavelSlider::QuavelSlider(QWidget *parent) : QWidget(parent) {
  setMinimumSize(16, 128);
  setMaximumSize(65535, 65535);
}

void QuavelSlider::setValue(float v) {
  // The fader value is the one property here whose setter emits; pan, gain and levels just
  // repaint, and the strip emits for them.
  if (v == value) return;
  value = v;
  update();
  emit valueChanged();
}

void QuavelSlider::setPan(float p) {
  if (p == pan) return;
  pan = p;
  update();
}

void QuavelSlider::setGain(int g) {
  if (g == gain) return;
  gain = g;
  update();
}

void QuavelSlider::setLevels(float left, float right) {
  if (left == levels[0] && right == levels[1]) return;
  levels[0] = left;
  levels[1] = right;
  // Only the two meter columns change; a smaller damaged area keeps live meters
  // of many strips cheap (the strip behind is repainted only there too).
  const int w = width();
  // The columns are centred 8 pixels either side of the middle. At a width of 104 they cover x 36
  // to 67 and the rectangle 35 to 69, which leaves a margin for rounding at the edges.
  update(QRect(w / 2 - 8 - QUAVEL_METER_DOT / 2 - 1, 0, 2 * QUAVEL_METER_DOT + 3, height()));
}

void QuavelSlider::paintEvent(QPaintEvent *event) {
  const int w = width();
  const int h = height();
  QPainter p(this);
  // The damaged rectangle only, in bands: the raster engine hands taller fills
  // to its worker threads, whose wake-ups cost more than these small fills.
  const QRect damaged = event->rect();
  // The fill is translucent, so the bands must not overlap or the shared rows would turn out
  // whiter. A damaged height of 40 gives bands of 16, 16 and 8.
  for (int y = damaged.top(); y <= damaged.bottom(); y += 16)
    p.fillRect(QRect(damaged.left(), y, damaged.width(), std::min(16, damaged.bottom() + 1 - y)),
               QColor(255, 255, 255, 127));
  if (h < 32) return;
  const QColor light_grey(192, 192, 192);
  p.fillRect(0, h / 2 - 2, w, 1, light_grey);  // zero line

  // The 32 gain steps span the full height: -16 puts the bar's top at h, so nothing shows, and 15
  // puts it at 0. With h = 310, step 0 gives 310 - 160 = 150.
  const int y_g = h - ((gain + 16) * h) / 31;
  p.fillRect(0, y_g, 16, h - y_g, light_grey);
  p.fillRect(0, y_g, 16, 2, Qt::black);

  // The top eighth of the dots is red and the fifth below it yellow, both rounded up. A height of
  // 320 has 20 dots: 3 red, 4 yellow and 13 green, hence t1 = 17 and t0 = 13.
  const int n = h / QUAVEL_METER_DOT;
  const int t0 = n - (n + 7) / 8 - (n + 4) / 5;
  const int t1 = n - (n + 7) / 8;
  // The dots are stamped from three pre-drawn discs: stroking a round-capped
  // point for every dot of every strip is what live meters would spend most on.
  static const QImage dots[3] = {meter_dot(QColor(0, 255, 0)), meter_dot(QColor(255, 255, 0)),
                                 meter_dot(QColor(255, 0, 0))};
  for (int ch = 0; ch < 2; ch++) {
    // Partial dots are dropped: a level of 0.59 on 20 dots lights 11. The clamp keeps levels above
    // 1 from drawing past the top.
    const int count = std::clamp(int(levels[ch] * n), 0, n);
    const int x = ch == 0 ? w / 2 - 8 : w / 2 + 8;
    for (int i = 0; i < count; i++) {
      const QImage &dot = dots[i < t0 ? 0 : i < t1 ? 1 : 2];
      p.drawImage(x - QUAVEL_METER_DOT / 2, h - 8 - QUAVEL_METER_DOT * i - QUAVEL_METER_DOT / 2, dot);
    }
  }

  // Value 1 puts the knob at the top and 0 at h - 16, its lowest place. The rectangle is kept
  // because the mouse press tests against it, so a grab refers to the knob as last painted.
  const int top = int((h - 16) * (1.0f - value));
  knob = QRect(QPoint(2, top), QPoint(w - 3, top + 15));
  p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::SquareCap));
  p.setBrush(QColor(0, 0, 0, 127));
  p.drawRect(knob);  // axis-aligned with a whole-pixel pen: crisp without antialiasing
  p.setRenderHint(QPainter::Antialiasing);

  // The dot slides along the knob with the pan and is solid black only while its pixel offset is
  // 0. At a width of 100, half is 40, so the dot's left edge runs from 0 to 80.
  const int half = (w - 20) / 2;
  const int off = int(half * pan);
  p.setBrush(off == 0 ? QColor(0, 0, 0) : QColor(255, 255, 255, 127));
  p.drawEllipse(QRect(QPoint(half + off, top), QPoint(half + off + 15, top + 15)));
}

void QuavelSlider::mousePressEvent(QMouseEvent *event) {
  // Only the knob can be grabbed; a click beside it does not make the fader jump.
  if (event->button() == Qt::LeftButton && knob.contains(event->position().toPoint())) {
    dragging = true;
    last_pos = event->position().toPoint();
  }
}

void QuavelSlider::moveTo(const QPointF &pos) {
  const int h = height();
  if (h <= 16 || !dragging)  // the knob's travel is h - 16 pixels
    return;
  // Each move is relative to the previous pointer position. Upward motion has a negative delta and
  // raises the value: with h = 316, 30 pixels up add 0.1. last_pos follows the pointer even when
  // the value is clamped at an end, so the knob responds as soon as the pointer turns back.
  const float delta = float(pos.y() - last_pos.y()) / float(h - 16);
  last_pos = pos.toPoint();
  value = std::clamp(value - delta, 0.0f, 1.0f);
  if (delta != 0) {
    emit valueChanged();
    update();
  }
}

void QuavelSlider::mouseMoveEvent(QMouseEvent *event) { moveTo(event->position()); }

void QuavelSlider::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton && dragging) {
    // The last stretch is applied before the flag is cleared, because moveTo does nothing while
    // not dragging.
    moveTo(event->position());
    dragging = false;
  }
}

// ---- QuavelGain, QuavelPan

QuavelGain::QuavelGain(QWidget *parent) : up(tr("+"), parent), down(tr("-"), parent) {
  // This object and QuavelPan hold no value of their own. They turn a button into a step of +1 or
  // -1, and the strip applies it to the fader and enforces the range.
  QObject::connect(&up, &QAbstractButton::released, this, &QuavelGain::handle_gain_up);
  QObject::connect(&down, &QAbstractButton::released, this, &QuavelGain::handle_gain_down);
}

void QuavelGain::handle_gain_up() { emit valueChanged(1); }
void QuavelGain::handle_gain_down() { emit valueChanged(-1); }

QuavelPan::QuavelPan(QWidget *parent) : left(tr("L"), parent), right(tr("R"), parent) {
  QObject::connect(&left, &QAbstractButton::released, this, &QuavelPan::handle_pan_left);
  QObject::connect(&right, &QAbstractButton::released, this, &QuavelPan::handle_pan_right);
}

void QuavelPan::handle_pan_left() { emit valueChanged(-1); }
void QuavelPan::handle_pan_right() { emit valueChanged(1); }

// ---- QuavelStrip

QuavelStrip::QuavelStrip(QWidget *parent)
    : QuavelGroupBox(parent),
      name(&content),
      icon(QString(), &content),
      gain(&content),
      pan(&content),
      fader(&content),
      b_eq(tr("EQ\nDELAY"), &content),
      b_inv(tr("INV"), &content),
      b_mute(tr("MUTE"), &content),
      b_solo(tr("SOLO"), &content) {
  name.setAlignment(Qt::AlignCenter);
  grid.addWidget(&icon, 0, 0, 1, 2, Qt::AlignCenter);
  grid.addWidget(&name, 1, 0, 1, 2, Qt::AlignCenter);
  grid.addWidget(&b_eq, 2, 0, 1, 2);
  grid.addWidget(&b_inv, 3, 0, 1, 2);
  grid.addWidget(&gain.up, 4, 0);
  grid.addWidget(&gain.down, 4, 1);
  grid.addWidget(&pan.left, 5, 0);
  grid.addWidget(&pan.right, 5, 1);
  grid.addWidget(&fader, 6, 0, 1, 2);
  grid.setRowStretch(6, 1);
  grid.addWidget(&b_solo, 7, 0, 1, 2);
  grid.addWidget(&b_mute, 8, 0, 1, 2);

  // The width is fixed, so a title that gains or loses status letters does not shift the
  // neighbouring strips. An underscore of 7 pixels gives max(70, 104) + 24 = 128.
  const int w = fontMetrics().boundingRect(QLatin1Char('_')).width();
  setFixedWidth(std::max(10 * w, 104) + 24);

  QObject::connect(&gain, &QuavelGain::valueChanged, this, &QuavelStrip::handleGain);
  QObject::connect(&pan, &QuavelPan::valueChanged, this, &QuavelStrip::handlePan);
  QObject::connect(&fader, &QuavelSlider::valueChanged, this, &QuavelStrip::handleSlider);
  QObject::connect(&b_eq, &QAbstractButton::released, this, &QuavelStrip::handleEQShow);
  // Runs after the equalizer's own handler for the same button, which was connected when eq was
  // constructed.
  QObject::connect(&eq.b_apply, &QAbstractButton::released, this, &QuavelStrip::handleEQApply);
  QObject::connect(&b_inv, &QAbstractButton::released, this, &QuavelStrip::handleInv);
  // SOLO and MUTE act on the press, the other buttons on the release.
  QObject::connect(&b_solo, &QAbstractButton::pressed, this, &QuavelStrip::handleSolo);
  QObject::connect(&b_mute, &QAbstractButton::pressed, this, &QuavelStrip::handleMute);
}

uint8_t QuavelStrip::bits() const {
  // The gain step fills the top five bits in two's complement, then INV is 4, SOLO 2 and MUTE 1.
  // Step 3 with MUTE gives 24 + 1 = 25; step -1 alone gives 0xF8. The shift is done unsigned
  // because the step may be negative.
  return uint8_t((unsigned(fader.gain) << 3) & 0xFF) | (b_inv.latched ? 4 : 0) | (b_solo.latched ? 2 : 0) |
         (b_mute.latched ? 1 : 0);
}

void QuavelStrip::handleGain(int d) {
  // A step of 0 leaves the gain alone but still refreshes the buttons and emits. Each button is
  // disabled once its end of the range is reached.
  if (d != 0) {
    int g = std::min(fader.gain + d, QUAVEL_GAIN_MAX);
    if (g < QUAVEL_GAIN_MIN + 1) g = QUAVEL_GAIN_MIN;
    fader.setGain(g);
  }
  gain.up.setEnabled(fader.gain < QUAVEL_GAIN_MAX);
  gain.down.setEnabled(fader.gain >= QUAVEL_GAIN_MIN + 1);
  updateStatus();
  emit bitsChanged(strip_index);
}

void QuavelStrip::handlePan(int d) {
  // setPan is silent, so the signal is emitted here, even when the clamp left the pan unchanged.
  fader.setPan(std::clamp(fader.pan + d * QUAVEL_PAN_STEP, -1.0f, 1.0f));
  updateStatus();
  emit panChanged(strip_index);
}

void QuavelStrip::handleSlider() {
  updateStatus();
  emit gainChanged(strip_index);
}

void QuavelStrip::handleInv() {
  b_inv.setLatched(!b_inv.latched);
  updateStatus();
  emit bitsChanged(strip_index);
}

void QuavelStrip::handleMute() {
  b_mute.setLatched(!b_mute.latched);
  updateStatus();
  emit bitsChanged(strip_index);
}

void QuavelStrip::handleSolo() {
  b_solo.setLatched(!b_solo.latched);
  updateStatus();
  emit bitsChanged(strip_index);
}

void QuavelStrip::handleEQShow() {
  // The title is taken from the header at this moment, status letters included, and is not updated
  // while the window stays open.
  eq.setWindowTitle(tr("QUAVEL equalizer for ") + header.text());
  eq.show();
  eq.editor.setFocus();
}

void QuavelStrip::handleEQApply() {
  updateStatus();
  emit eqChanged(strip_index);
}

void QuavelStrip::updateStatus() {
  // The letters follow a fixed order after the description. Strip Mix3 muted, with a filter, its
  // fader below 1 and gain step 2 reads "Mix3 MEG+2".
  QString status;
  if (b_inv.latched) status += QLatin1Char('I');
  if (b_mute.latched) status += QLatin1Char('M');
  if (b_solo.latched) status += QLatin1Char('S');
  // Trimmed because the disabled preset ends in a newline.
  if (eq.text().trimmed() != QLatin1String("filtersize 0.0ms 0.0ms")) status += QLatin1Char('E');
  if (fader.pan < 0)
    status += QLatin1Char('L');
  else if (fader.pan > 0)
    status += QLatin1Char('R');
  // The Balance fader is "gained" away from 0 (all remote); a peer fader below full scale.
  if (description == QLatin1String("Balance") ? fader.value > 0 : fader.value < 1) status += QLatin1Char('G');
  if (fader.gain != 0)
    status += (fader.gain > 0 ? QLatin1Char('+') : QLatin1Char('-')) + QString::number(std::abs(fader.gain));
  header.setText(status.isEmpty() ? description : description + QLatin1Char(' ') + status);
}

void QuavelStrip::reset() {
  name.clear();
  icon.loadData(QByteArray());
  {
    // Without the blocker setValue would emit, and the mixer would send a gain request for a slot
    // that is being emptied. Blocking signals does not stop the repaint.
    const QSignalBlocker blocker(&fader);
    fader.setValue(1.0f);
    fader.setPan(0);
    fader.setLevels(0, 0);
    fader.setGain(0);
  }
  eq.handle_disable();
  for (QuavelPushButton *b : {&b_inv, &b_mute, &b_solo}) {
    const QSignalBlocker blocker(b);
    b->setLatched(false);
  }
  // Either button may have been disabled at an end of the range, and the gain is now back at 0.
  gain.up.setEnabled(true);
  gain.down.setEnabled(true);
  updateStatus();
}

// ---- QuavelMixer

// The join sound's loudness: the configuration panel's sound-effect level.
static float quavel_join_volume() {
  if (quavel_window == nullptr || quavel_window->config == nullptr) return 0;
  return quavel_window->config->effectsVolume();
}

QuavelMixer::QuavelMixer(QWidget *parent) : QScrollArea(parent), grid(&inner) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // Let the window's texture show through the scroll area.
  viewport()->setAutoFillBackground(false);
  inner.setAutoFillBackground(false);

  local.description = QStringLiteral("Balance");
  local.strip_index = 0;
  local.b_solo.setEnabled(false);
  local.gain.up.setEnabled(false);
  local.gain.down.setEnabled(false);
  local.icon.marked = true;
  local.icon.setColors();
  {
    const QSignalBlocker blocker(&local.fader);
    local.fader.setValue(0);
  }
  local.updateStatus();
  grid.addWidget(&local, 0, 0);
  // Only the filter text is connected. The local strip's index 0 is also that of the first peer
  // strip, so wiring its other signals to the peer handlers would send requests for slot 0.
  QObject::connect(&local, &QuavelStrip::eqChanged, this, &QuavelMixer::handle_local_eq_changed);

  // The strips for all slots are built once and stay hidden until a name arrives. Titles count
  // from 1, indices from 0.
  for (int i = 0; i < QUAVEL_PEERS_MAX; i++) {
    QuavelStrip &s = peers[i];
    s.description = QStringLiteral("Mix%1").arg(i + 1);
    s.strip_index = i;
    {
      const QSignalBlocker blocker(&s.fader);
      s.fader.setValue(1.0f);
    }
    s.updateStatus();
    s.hide();
    QObject::connect(&s, &QuavelStrip::bitsChanged, this, &QuavelMixer::handle_bits_changed);
    QObject::connect(&s, &QuavelStrip::gainChanged, this, &QuavelMixer::handle_gain_changed);
    QObject::connect(&s, &QuavelStrip::panChanged, this, &QuavelMixer::handle_pan_changed);
    QObject::connect(&s, &QuavelStrip::eqChanged, this, &QuavelMixer::handle_eq_changed);
  }
  setColumns(int(columns));
  // This makes inner a child of the viewport. As a member it is destroyed before the scroll area
  // base, so it detaches itself first and Qt does not delete it a second time.
  setWidget(&inner);
  inner.setAutoFillBackground(false);  // setWidget turned it on
}

void QuavelMixer::setColumns(int n) {
  // Out-of-range counts keep the present layout; 0 would also divide by zero below.
  if (n < 1 || n > 65535) return;
  // The stretch of the old spare column must be cleared before columns is overwritten, or it would
  // go on taking a share of the width.
  grid.setColumnStretch(int(columns), 0);
  columns = uint32_t(n);
  for (QuavelStrip &s : peers) grid.removeWidget(&s);
  // The local strip holds cell 0, so peer i takes cell i + 1. With 8 columns peer 6 ends the first
  // row and peer 7 starts the second.
  for (int i = 0; i < QUAVEL_PEERS_MAX; i++) grid.addWidget(&peers[i], (i + 1) / n, (i + 1) % n);
  // Spare width goes to the right of the strips, not between them.
  grid.setColumnStretch(n, 1);
}

void QuavelMixer::resetPeers() {
  // Forgotten first, so that the P key cannot click a strip whose slot is empty. The local strip
  // keeps its settings.
  self_strip = nullptr;
  for (QuavelStrip &s : peers) {
    s.reset();
    s.hide();
  }
}

QuavelStrip *QuavelMixer::target(uint8_t mix, uint8_t index) {
  // For 255 the index is ignored. Any other nonzero mix gives null, and callers then leave the
  // strips alone.
  if (mix == 255) return &local;
  if (mix == 0) return &peers[index];
  return nullptr;
}

static bool quavel_mixer_shown(const QuavelMixer *m) { return m->isVisible(); }

static void quavel_flash_mixer_tab(const QuavelMixer *m) {
  if (!quavel_mixer_shown(m) && quavel_window != nullptr) quavel_window->b_mixer.startFlash();
}

void QuavelMixer::handle_fader_level(uint8_t mix, uint8_t index, float left, float right) {
  QuavelStrip *s = target(mix, index);
  if (s == nullptr) return;
  const QSignalBlocker blocker(&s->fader);
  s->fader.setLevels(meter_value(left), meter_value(right));
}

void QuavelMixer::handle_fader_gain(uint8_t mix, uint8_t index, float value) {
  QuavelStrip *s = target(mix, index);
  if (s == nullptr) return;
  {
    const QSignalBlocker blocker(&s->fader);
    s->fader.setValue(value);
  }
  // The blocked signal would have refreshed the title through handleSlider, so it is done by hand.
  s->updateStatus();
}

void QuavelMixer::handle_fader_pan(uint8_t mix, uint8_t index, float pan) {
  QuavelStrip *s = target(mix, index);
  if (s == nullptr) return;
  {
    const QSignalBlocker blocker(&s->fader);
    s->fader.setPan(pan);
  }
  s->updateStatus();
}

void QuavelMixer::handle_fader_eq(uint8_t mix, uint8_t index, QString *text) {
  QuavelStrip *s = target(mix, index);
  if (s != nullptr) {
    {
      const QSignalBlocker blocker(&s->eq.editor);
      s->eq.setText(*text);
    }
    s->updateStatus();
  }
  // The slot owns the text and frees it on each path, also when no strip matches. The same holds
  // for the name and icon slots below.
  delete text;
}

void QuavelMixer::handle_fader_name(uint8_t mix, uint8_t index, QString *name) {
  if (mix == 255) {
    const QSignalBlocker blocker(&local.name);
    local.name.setText(*name);
  } else if (mix == 0) {
    QuavelStrip &s = peers[index];
    {
      const QSignalBlocker blocker(&s.name);
      s.name.setText(*name);
    }
    // The arrival of a name is what brings a peer strip into view, expanded even if the slot was
    // collapsed before.
    s.setCollapsed(false);
    s.show();
    quavel_flash_mixer_tab(this);
    if (quavel_client != nullptr) quavel_client->trigger_effect(1, quavel_join_volume());
  }
  delete name;
}

void QuavelMixer::handle_fader_icon(uint8_t mix, uint8_t index, QByteArray *bytes) {
  QuavelStrip *s = target(mix, index);
  if (s != nullptr) s->icon.loadData(*bytes);
  delete bytes;
}

void QuavelMixer::handle_fader_self(uint8_t mix, uint8_t index) {
  if (mix != 0) return;
  self_strip = &peers[index];
  if (quavel_mute_peer_audio) {
    self_strip->show();
    // The click goes through handleMute, so the latch is set and the server is told in one step.
    // It toggles, and therefore counts on the slot being unmuted, as reset leaves it.
    self_strip->b_mute.animateClick();
  }
}

void QuavelMixer::handle_fader_disconnect(uint8_t mix, uint8_t index) {
  if (mix == 255) {
    local.reset();
  } else if (mix == 0) {
    peers[index].reset();
    peers[index].hide();
    quavel_flash_mixer_tab(this);
  }
}

// Hands a finished request to the client peer, which drops it while not connected.
static void quavel_send_fader(uint8_t type, int index, const float *value, const uint8_t *bytes, size_t n) {
  if (quavel_client == nullptr || index < 0 || index >= QUAVEL_PEERS_MAX) return;
  auto *node = new quavel_message_node;
  // A non-null value selects the single-float form; otherwise n raw bytes are sent. Requests built
  // here have mix 0, and the node belongs to the client once queued.
  if (value != nullptr)
    setFaderValue(node->data, type, 0, uint8_t(index), value, 1);
  else
    setFaderData(node->data, type, 0, uint8_t(index), bytes, n);
  quavel_client->queue_message(node);
}

void QuavelMixer::handle_bits_changed(int i) {
  // Checked here as well as in the sender, because the strip is read before the sender sees the
  // index.
  if (i < 0 || i >= QUAVEL_PEERS_MAX) return;
  const uint8_t b = peers[i].bits();
  quavel_send_fader(QUAVEL_TYPE_FADER_BITS_REQUEST, i, nullptr, &b, 1);
}

void QuavelMixer::handle_gain_changed(int i) {
  if (i < 0 || i >= QUAVEL_PEERS_MAX) return;
  const float v = peers[i].fader.value;
  quavel_send_fader(QUAVEL_TYPE_FADER_GAIN_REQUEST, i, &v, nullptr, 0);
}

void QuavelMixer::handle_pan_changed(int i) {
  if (i < 0 || i >= QUAVEL_PEERS_MAX) return;
  const float v = peers[i].fader.pan;
  quavel_send_fader(QUAVEL_TYPE_FADER_PAN_REQUEST, i, &v, nullptr, 0);
}

void QuavelMixer::handle_eq_changed(int i) {
  if (i < 0 || i >= QUAVEL_PEERS_MAX) return;
  const QByteArray text = peers[i].eq.text().toLatin1();
  // Over-long text is dropped without a word, since the equalizer has already shown its message.
  // The bytes go out by length, without a terminating zero.
  if (text.size() > QUAVEL_FILTER_TEXT_MAX) return;
  quavel_send_fader(QUAVEL_TYPE_FADER_EQ_REQUEST, i, nullptr,
                    reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()));
}

void QuavelMixer::handle_local_eq_changed() {
  if (quavel_client == nullptr) return;
  const QByteArray text = local.eq.text().toLatin1();
  // The local filter is set directly in the client and nothing is sent. The text is converted
  // before locking, so the lock is held for init alone.
  QMutexLocker locker(&quavel_client->lock);
  quavel_client->local_eq.init(text.constData());
}

void QuavelMixer::keyPressEvent(QKeyEvent *event) {
  const int key = event->key();
  if (key >= Qt::Key_1 && key <= Qt::Key_9) {
    // Key 1 gives 0, 5 gives 0.5 and 9 gives 1. setValue emits, so the title follows.
    local.fader.setValue(float(key - Qt::Key_1) / 8.0f);
    return;
  }
  switch (key) {
    case Qt::Key_E:
      local.b_eq.animateClick();
      break;
    case Qt::Key_I:
      local.b_inv.animateClick();
      break;
    case Qt::Key_L:
      local.pan.left.animateClick();
      break;
    case Qt::Key_M:
      local.b_mute.animateClick();
      break;
    case Qt::Key_R:
      local.pan.right.animateClick();
      break;
    case Qt::Key_P:
      // Does nothing until the server has reported which slot is our own.
      if (self_strip != nullptr) self_strip->b_mute.animateClick();
      break;
    default:
      break;  // every other key stops here, arrows included (no scrolling)
  }
}
