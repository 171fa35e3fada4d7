/*
 * Builds the settings panels for audio formats, effect loudness, mixer columns and sound devices,
 * and passes the choices on to the peer, the mixer or the device layer. A button press goes
 * through handle_selection() to select(), which latches the button, stores the value and emits
 * valueChanged(); QuavelConfig listens for that signal and informs the peer. The device panel
 * works in both directions: its controls write to the backend table, and refresh() reads the
 * resulting state back with signals blocked, so that showing a value does not set it again.
 */
#include "gui/config.h"

#include <QKeyEvent>
#include <QMutexLocker>
#include <QSignalBlocker>

#include "gui/client_window.h"
#include "gui/mixer.h"
#include "peer/client_peer.h"
#include "protocol/protocol.h"
#include "sound/jack.h"

namespace {

// The label goes on the button and into the panel title, the code into the peer's send format or a
// configure request. Rows are addressed by index while peers see only the code, so the two numbers
// must not be mixed up.
struct format_entry {
  const char *label;
  uint8_t code;
};

// Index order is what the settings store and the command line use.
const format_entry formats[QUAVEL_FORMATS] = {
    {"DISABLE", QUAVEL_TYPE_AUDIO_SILENCE},      {"1CH@8Bit", QUAVEL_TYPE_AUDIO_8_BIT_1CH},
    {"1CH@16Bit", QUAVEL_TYPE_AUDIO_16_BIT_1CH}, {"1CH@24Bit", QUAVEL_TYPE_AUDIO_24_BIT_1CH},
    {"1CH@32Bit", QUAVEL_TYPE_AUDIO_32_BIT_1CH}, {"2CH@8Bit", QUAVEL_TYPE_AUDIO_8_BIT_2CH},
    {"2CH@16Bit", QUAVEL_TYPE_AUDIO_16_BIT_2CH}, {"2CH@24Bit", QUAVEL_TYPE_AUDIO_24_BIT_2CH},
    {"2CH@32Bit", QUAVEL_TYPE_AUDIO_32_BIT_2CH},
};

struct effect_entry {
  const char *label;
  float volume;
};

// LOW to HIGH rise by a factor of four (0.03125, 0.125, 0.5) and MAX doubles that to 1.0. The
// position is the level number, so level 2 is MEDIUM; OFF must stay first because
// QuavelConfigEffects starts at level 0 with button 0 latched.
const effect_entry effect_levels[QUAVEL_EFFECT_LEVELS] = {
    {"OFF", 0.0f}, {"LOW", 0.03125f}, {"MEDIUM", 0.125f}, {"HIGH", 0.5f}, {"MAX", 1.0f},
};

// Both limits work out at 48 samples per millisecond. The conversions here and in set_jitter() use
// QUAVEL_SAMPLES_PER_TICK, so that constant and these limits have to change together.
#define QUAVEL_JITTER_SAMPLES_MIN 192  // 4 ms
#define QUAVEL_JITTER_SAMPLES_MAX 768  // 16 ms

// Marks exactly one of a group's buttons as latched.
template <size_t N>
void latch_only(QuavelPushButton (&buttons)[N], size_t which) {
  // N is deduced from the array, so one loop fits the format and the effect buttons. An index
  // outside the array would unlatch the whole group, which is why both select() methods check the
  // range first.
  for (size_t i = 0; i < N; i++) buttons[i].setLatched(i == which);
}

}  // namespace

// The entries are matched to the struct's members by position alone. Input and output neighbours
// share a signature, so swapping two of them would still compile; keep the order of the
// declaration.
const quavel_sound_backend quavel_sound_default_backend = {
    quavel_sound_rescan,
    quavel_sound_max_devices,
    quavel_sound_get_device_name,
    quavel_sound_is_input_device,
    quavel_sound_is_output_device,
    quavel_sound_set_input_device,
    quavel_sound_set_output_device,
    quavel_sound_get_input_status,
    quavel_sound_get_output_status,
    quavel_sound_max_input_channel,
    quavel_sound_max_output_channel,
    quavel_sound_set_input_channel,
    quavel_sound_set_output_channel,
    quavel_sound_toggle_buffer_samples,
};

// An index outside the table gives an empty string rather than a null pointer, so the result can
// always be read as text.
const char *quavel_config_format_label(int index) {
  return index >= 0 && index < QUAVEL_FORMATS ? formats[index].label : "";
}

// An index outside the table falls back to the silence code, the same one that "DISABLE" carries.
uint8_t quavel_config_format_code(int index) {
  return index >= 0 && index < QUAVEL_FORMATS ? formats[index].code : uint8_t(QUAVEL_TYPE_AUDIO_SILENCE);
}

float quavel_effect_volume(int level) {
  return level >= 0 && level < QUAVEL_EFFECT_LEVELS ? effect_levels[level].volume : 0.0f;
}

// Clamps to 192..768 and converts linearly in between: 4 or less gives 192, 5 gives 240, 16 gives
// 768, and 17 or more also gives 768. Negative values end at the lower limit.
int quavel_jitter_ms_to_samples(int ms) {
  if (ms >= 17) return QUAVEL_JITTER_SAMPLES_MAX;
  if (ms * QUAVEL_SAMPLES_PER_TICK < QUAVEL_JITTER_SAMPLES_MIN + 1) return QUAVEL_JITTER_SAMPLES_MIN;
  return ms * QUAVEL_SAMPLES_PER_TICK;
}

// Steps through 32, 64, 96, 128 and back to 32. The comparisons are thresholds, so sizes off this
// list join the cycle too: 48 leads to 96, 256 to 32, and the default marker -1 to 64.
int quavel_next_buffer_samples(int current) {
  if (current < 33) return 64;
  if (current < 65) return 96;
  if (current < 97) return 128;
  return 32;
}

// ---------------------------------------------------------------------------

QuavelConfigFormat::QuavelConfigFormat(QWidget *parent) : QuavelGroupBox(parent) {
  for (int i = 0; i < QUAVEL_FORMATS; i++) {
    buttons[i].setText(QString::fromLatin1(formats[i].label));
    // "DISABLE" stands alone in column 0; the others fill two rows of four beside it, one channel
    // above two. Index 6 lands in row (6 - 1) / 4 = 1, column (6 - 1) % 4 + 1 = 2.
    if (i == 0)
      grid.addWidget(&buttons[i], 0, 0);
    else
      grid.addWidget(&buttons[i], (i - 1) / 4, (i - 1) % 4 + 1);
    connect(&buttons[i], SIGNAL(pressed()), this, SLOT(handle_selection()));
  }
  // Must agree with the initial code and index members, both 1. The caption is still empty at this
  // point; the owner sets title and then calls refreshTitle().
  buttons[index].setLatched(true);
}

void QuavelConfigFormat::refreshTitle() {
  setTitle(title + QStringLiteral(" :: %1").arg(QString::fromLatin1(formats[index].label)));
}

void QuavelConfigFormat::select(int i) {
  if (i < 0 || i >= QUAVEL_FORMATS) return;
  // Latching happens even if the format stays the same, so pressing the active button again leaves
  // it latched.
  latch_only(buttons, i);
  // Only a real change is announced, and code and index are both stored before the signal, because
  // the connected slots read code straight from this object.
  if (formats[i].code != code) {
    code = formats[i].code;
    index = uint8_t(i);
    refreshTitle();
    emit valueChanged();
  }
}

void QuavelConfigFormat::handle_selection() {
  for (int i = 0; i < QUAVEL_FORMATS; i++) {
    // sender() is only set while a signal from a button is being delivered. Called directly, this
    // slot matches no button and does nothing; use select() for that.
    if (sender() == &buttons[i]) return select(i);
  }
}

QuavelConfigEffects::QuavelConfigEffects(QWidget *parent) : QuavelGroupBox(parent) {
  for (int i = 0; i < QUAVEL_EFFECT_LEVELS; i++) {
    buttons[i].setText(QString::fromLatin1(effect_levels[i].label));
    grid.addWidget(&buttons[i], 0, i);
    connect(&buttons[i], SIGNAL(pressed()), this, SLOT(handle_selection()));
  }
  buttons[0].setLatched(true);
  setCollapsed(true);
}

void QuavelConfigEffects::refreshTitle() {
  setTitle(title + QStringLiteral(" :: %1").arg(QString::fromLatin1(effect_levels[level].label)));
}

// Works like the format version but compares the level itself. The new level is stored before
// valueChanged() goes out, since the listener derives the volume from it through volume().
void QuavelConfigEffects::select(int i) {
  if (i < 0 || i >= QUAVEL_EFFECT_LEVELS) return;
  latch_only(buttons, i);
  if (i != level) {
    level = uint8_t(i);
    refreshTitle();
    emit valueChanged();
  }
}

void QuavelConfigEffects::handle_selection() {
  for (int i = 0; i < QUAVEL_EFFECT_LEVELS; i++) {
    if (sender() == &buttons[i]) return select(i);
  }
}

QuavelConfigMixer::QuavelConfigMixer(QWidget *parent) : QuavelGroupBox(parent) {
  setTitle(tr("Mixer configuration"));
  label.setText(tr("Select maximum number of columns"));
  spin.setRange(1, QUAVEL_MIXER_COLUMNS_MAX);
  // Set before the signal is connected, so building the panel does not push a column count to the
  // mixer.
  spin.setValue(QUAVEL_MIXER_COLUMNS_MAX);
  grid.addWidget(&label, 0, 0);
  grid.addWidget(&spin, 0, 1);
  connect(&spin, SIGNAL(valueChanged(int)), this, SLOT(handle_selection()));
  setCollapsed(true);
}

void QuavelConfigMixer::handle_selection() {
  const int v = spin.value();
  // The spin box can change while the window or its mixer does not exist yet; such a change is
  // dropped here and not applied later.
  if (v >= 1 && v <= 65535 && quavel_window != nullptr && quavel_window->mixer != nullptr)
    quavel_window->mixer->setColumns(v);
}

// The button is not connected to anything in this class. QuavelConfig::fontButton() hands it out
// so that other code can react to it.
QuavelLyricsFormat::QuavelLyricsFormat(QWidget *parent) : QuavelGroupBox(parent), b_font(tr("Select font")) {
  setTitle(tr("Lyrics configuration"));
  grid.addWidget(&b_font, 0, 0);
  setCollapsed(true);
}

// ---------------------------------------------------------------------------

QuavelDeviceSelection::QuavelDeviceSelection(QWidget *parent)
    : QuavelGroupBox(parent), b_toggle_buffer(tr("Toggle buffer size")), b_rescan(tr("Rescan devices")) {
  setTitle(tr("Audio device configuration"));
  input_jitter_label.setText(tr("Local audio input jitter buffer"));
  output_jitter_label.setText(tr("Local audio output jitter buffer"));

  input_left.setPrefix(tr("L-IN "));
  input_right.setPrefix(tr("R-IN "));
  output_left.setPrefix(tr("L-OUT "));
  output_right.setPrefix(tr("R-OUT "));
  input_left.setAccessibleDescription(tr("Set left input channel index"));
  input_right.setAccessibleDescription(tr("Set right input channel index"));
  output_left.setAccessibleDescription(tr("Set left output channel index"));
  output_right.setAccessibleDescription(tr("Set right output channel index"));
  // Users may enter 0 to 99 ms, which is wider than the buffers accept. The jitter slots clamp the
  // value and write the corrected number back into the box.
  for (QSpinBox *s : {&input_jitter, &output_jitter}) {
    s->setSuffix(tr(" ms"));
    s->setRange(0, QUAVEL_JITTER_MS_MAX);
  }
  input_jitter.setAccessibleDescription(tr("Set local audio input jitter buffer in milliseconds"));
  output_jitter.setAccessibleDescription(tr("Set local audio output jitter buffer in milliseconds"));

  grid.addWidget(&input_list, 0, 0, 2, 1);
  grid.addWidget(&input_jitter, 0, 1);
  grid.addWidget(&input_jitter_label, 0, 2, 1, 2);
  grid.addWidget(&input_left, 1, 1);
  grid.addWidget(&input_right, 1, 2);
  grid.addWidget(&input_status, 1, 3);
  grid.addWidget(&output_list, 2, 0, 2, 1);
  grid.addWidget(&output_jitter, 2, 1);
  grid.addWidget(&output_jitter_label, 2, 2, 1, 2);
  grid.addWidget(&output_left, 3, 1);
  grid.addWidget(&output_right, 3, 2);
  grid.addWidget(&output_status, 3, 3);
  grid.addWidget(&b_rescan, 4, 0);
  grid.addWidget(&b_toggle_buffer, 4, 1);
  grid.addWidget(&buffer_label, 4, 2, 1, 2);
  for (QListWidget *l : {&input_list, &output_list}) l->setMaximumHeight(4 * l->fontMetrics().height());

  connect(&input_list, SIGNAL(currentRowChanged(int)), this, SLOT(handle_set_input_device(int)));
  connect(&output_list, SIGNAL(currentRowChanged(int)), this, SLOT(handle_set_output_device(int)));
  connect(&input_left, SIGNAL(valueChanged(int)), this, SLOT(handle_set_input_left(int)));
  connect(&input_right, SIGNAL(valueChanged(int)), this, SLOT(handle_set_input_right(int)));
  connect(&output_left, SIGNAL(valueChanged(int)), this, SLOT(handle_set_output_left(int)));
  connect(&output_right, SIGNAL(valueChanged(int)), this, SLOT(handle_set_output_right(int)));
  connect(&input_jitter, SIGNAL(valueChanged(int)), this, SLOT(handle_set_input_jitter(int)));
  connect(&output_jitter, SIGNAL(valueChanged(int)), this, SLOT(handle_set_output_jitter(int)));
  // released() carries no arguments, so both slots run with their defaults: -1 asks for the next
  // buffer size, and true requests a real device rescan.
  connect(&b_toggle_buffer, SIGNAL(released()), this, SLOT(handle_toggle_buffer_samples()));
  connect(&b_rescan, SIGNAL(released()), this, SLOT(handle_rescan_device()));
  // The panel listens to its own signal. With Qt's automatic connection the slot runs in this
  // object's thread, whichever thread emits.
  connect(this, SIGNAL(reconfigure_audio()), this, SLOT(handle_reconfigure_audio()));

  // Passing 0 only queries, so the label is filled without changing the device. refresh() does not
  // touch this label.
  handle_toggle_buffer_samples(0);
  setCollapsed(true);
}

// Rebuilds both lists and restores the current rows. With rescan false, as called from refresh(),
// the backend is only queried; with true it is rescanned first and the devices found in use are
// set again.
void QuavelDeviceSelection::handle_rescan_device(bool rescan) {
  if (rescan) backend->rescan();
  const int n = backend->max_devices();
  const int in = backend->set_input_device(-1);
  const int out = backend->set_output_device(-1);
  {
    // Clearing a list changes its current row. Unblocked, that would reach the set-device slots,
    // which call refresh() and so come back into this function.
    const QSignalBlocker b1(&input_list);
    const QSignalBlocker b2(&output_list);
    input_list.clear();
    output_list.clear();
    for (int i = 0; i < n; i++) {
      const QString name = QString::fromUtf8(backend->get_device_name(i));
      auto *item = new QListWidgetItem(name);
      // Devices that cannot serve a direction are still added, but disabled, because the slots
      // take the row number as the device index. Leaving out an output-only device 1 would turn
      // device 2 into input row 1.
      item->setFlags(backend->is_input_device(i) ? Qt::ItemIsSelectable | Qt::ItemIsEnabled
                                                 : Qt::NoItemFlags);
      input_list.addItem(item);
      item = new QListWidgetItem(name);
      item->setFlags(backend->is_output_device(i) ? Qt::ItemIsSelectable | Qt::ItemIsEnabled
                                                  : Qt::NoItemFlags);
      output_list.addItem(item);
    }
  }
  // A current device outside the new list, such as a negative answer, leaves the list without a
  // selection.
  if (in >= 0 && in < n) {
    {
      const QSignalBlocker block(&input_list);
      input_list.setCurrentRow(in);
    }
    if (rescan) backend->set_input_device(in);
  }
  if (out >= 0 && out < n) {
    {
      const QSignalBlocker block(&output_list);
      output_list.setCurrentRow(out);
    }
    if (rescan) backend->set_output_device(out);
  }
}

void QuavelDeviceSelection::refresh() {
  input_status.setText(QString::fromUtf8(backend->get_input_status()));
  output_status.setText(QString::fromUtf8(backend->get_output_status()));
  const int in_max = backend->max_input_channel();
  const int out_max = backend->max_output_channel();
  struct {
    QSpinBox *spin;
    int max;
    int channel;
  } const sides[4] = {
      {&input_left, in_max, backend->set_input_channel(0, -1)},
      {&input_right, in_max, backend->set_input_channel(1, -1)},
      {&output_left, out_max, backend->set_output_channel(0, -1)},
      {&output_right, out_max, backend->set_output_channel(1, -1)},
  };
  for (const auto &s : sides) {
    const QSignalBlocker block(s.spin);
    // The range comes before the value because a spin box clamps what it is given. Boxes count
    // from 1, the backend from 0: channel 1 shows as 2, and a negative channel shows as 1. Without
    // any channels the range shrinks to 1..1.
    s.spin->setRange(1, s.max < 1 ? 1 : s.max);
    s.spin->setValue(s.channel < 0 ? 1 : s.channel + 1);
  }
  handle_rescan_device(false);
}

void QuavelDeviceSelection::handle_set_input_device(int index) {
  // Device indexes that cannot record are refused before the backend sees them. A negative index
  // passes and acts as a query, after which refresh() updates the panel.
  if (index >= 0 && !backend->is_input_device(index)) return;
  backend->set_input_device(index);
  refresh();
}

void QuavelDeviceSelection::handle_set_output_device(int index) {
  if (index >= 0 && !backend->is_output_device(index)) return;
  backend->set_output_device(index);
  refresh();
}

void QuavelDeviceSelection::handle_set_input_left(int value) { backend->set_input_channel(0, value - 1); }
void QuavelDeviceSelection::handle_set_input_right(int value) { backend->set_input_channel(1, value - 1); }
void QuavelDeviceSelection::handle_set_output_left(int value) { backend->set_output_channel(0, value - 1); }
void QuavelDeviceSelection::handle_set_output_right(int value) { backend->set_output_channel(1, value - 1); }

// Moves each direction that device 0 supports onto that device. Each change is followed by
// refresh(), since channel limits and status are read from the backend again.
void QuavelDeviceSelection::handle_reconfigure_audio() {
  if (backend->is_input_device(0)) {
    backend->set_input_device(0);
    refresh();
  }
  if (backend->is_output_device(0)) {
    backend->set_output_device(0);
    refresh();
  }
}

int QuavelDeviceSelection::toggleBufferSamples(int value) {
  int result;
  if (value < 0)
    result = backend->toggle_buffer_samples(quavel_next_buffer_samples(backend->toggle_buffer_samples(-1)));
  else if (value == 0)
    result = backend->toggle_buffer_samples(-1);
  else
    result = backend->toggle_buffer_samples(value);
  // The label shows what the backend answered, not what was requested. From a current 96 the
  // button asks for 128, but the text follows the returned number.
  if (result < 0)
    buffer_label.setText(tr("System default buffer size"));
  else
    buffer_label.setText(tr("%1 samples").arg(result));
  return result;
}

void QuavelDeviceSelection::handle_toggle_buffer_samples(int value) { toggleBufferSamples(value); }

// Both buffers of a direction get the same size; the spin box shows what the
// rule made of the value (2 ms becomes 4, 20 ms becomes 16).
static void set_jitter(QSpinBox &spin, quavel_audio_buffer (&buffers)[2], int ms) {
  const int samples = quavel_jitter_ms_to_samples(ms);
  if (quavel_client != nullptr) {
    QMutexLocker locker(&quavel_client->lock);
    buffers[0].jitter = uint16_t(samples);
    buffers[1].jitter = uint16_t(samples);
  }
  // Any value from 4 to 16 survives the round trip, so the box is left alone: 10 ms becomes 480
  // samples and 10 again. A corrected value is written with signals blocked, otherwise the slot
  // would run a second time.
  const int shown = samples / QUAVEL_SAMPLES_PER_TICK;
  if (shown != ms) {
    const QSignalBlocker block(&spin);
    spin.setValue(shown);
  }
}

void QuavelDeviceSelection::handle_set_input_jitter(int ms) {
  // The check has to come before the call, because passing the buffer array already dereferences
  // the peer pointer.
  if (quavel_client != nullptr) set_jitter(input_jitter, quavel_client->local_audio, ms);
}

void QuavelDeviceSelection::handle_set_output_jitter(int ms) {
  if (quavel_client != nullptr) set_jitter(output_jitter, quavel_client->in_audio, ms);
}

// ---------------------------------------------------------------------------

QuavelConfig::QuavelConfig(QWidget *parent) : QuavelTWidget(parent), grid(this) {
  // The captions must be set before refreshTitle(), which appends the current choice to them.
  uplink.title = tr("Uplink audio format");
  downlink.title = tr("Downlink audio format");
  effects.title = tr("Sound effects");
  uplink.refreshTitle();
  downlink.refreshTitle();
  effects.refreshTitle();

  grid.addWidget(&uplink, 0, 0, 1, 2);
  grid.addWidget(&downlink, 1, 0, 1, 2);
  grid.addWidget(&devices, 2, 0, 1, 2);
  grid.addWidget(&effects, 3, 0, 1, 2);
  grid.addWidget(&mixer, 4, 0);
  grid.addWidget(&lyrics, 4, 1);
  grid.setRowStretch(5, 1);

  connect(&uplink, SIGNAL(valueChanged()), this, SLOT(handle_up_config()));
  connect(&downlink, SIGNAL(valueChanged()), this, SLOT(handle_down_config()));
  connect(&effects, SIGNAL(valueChanged()), this, SLOT(handle_effects_config()));
  // Lets the tab take keyboard focus by click or by tabbing, which keyPressEvent() needs for its
  // digit shortcuts.
  setFocusPolicy(Qt::StrongFocus);
}

void QuavelConfig::handle_up_config() {
  QMutexLocker locker(&quavel_client->lock);
  // Without a connection nothing is stored here, and nothing is lost: QuavelConnect reads
  // uplink.code when it connects.
  if (quavel_client->connected()) quavel_client->send_format = uplink.code;
}

void QuavelConfig::handle_down_config() {
  QMutexLocker locker(&quavel_client->lock);
  // Leaves before the node is allocated. While disconnected the choice just stays in the panel,
  // and connecting passes it along.
  if (!quavel_client->connected()) return;
  auto *node = new quavel_message_node;
  node->data[0] = 2;  // words: header and one payload word
  node->data[1] = QUAVEL_TYPE_CONFIGURE_REQUEST;
  // The payload starts after the four header bytes. Unlike the uplink format, which is a local
  // field, the downlink format has to be requested with a message.
  node->data[4] = downlink.code;
  quavel_client->append_message_locked(node);
}

void QuavelConfig::handle_effects_config() { quavel_client->trigger_effect(1, effects.volume()); }

void QuavelConfig::keyPressEvent(QKeyEvent *event) {
  const int key = event->key();
  // Other keys go to the base class, so normal key handling and propagation keep working.
  if (key < Qt::Key_0 || key > Qt::Key_8) return QuavelTWidget::keyPressEvent(event);
  // The digit is the audio message type; 0 stands for "DISABLE".
  const int wanted = key == Qt::Key_0 ? QUAVEL_TYPE_AUDIO_SILENCE : key - Qt::Key_0;
  for (int i = 0; i < QUAVEL_FORMATS; i++) {
    // The search is by code, not by table position. animateClick() emits pressed(), so each panel
    // takes the same path as a mouse press, and one digit sets uplink and downlink together.
    if (formats[i].code == wanted) {
      uplink.buttons[i].animateClick();
      downlink.buttons[i].animateClick();
    }
  }
}
