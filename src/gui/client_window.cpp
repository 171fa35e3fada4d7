/*
 * Builds the tab row and the eight panels, routes the client peer's signals to the mixer, and
 * carries settings and levels between the window and the peer. A click on a tab button raises its
 * panel and moves the keyboard focus there. Mixer updates come from another thread through queued
 * signals, while a timer polls in the other direction, copying the local strip's state to the peer
 * and fetching the input levels under the peer's lock. The peer must exist before the window is
 * constructed, or those signals stay unconnected.
 */
#include "gui/client_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QMutexLocker>
#include <cmath>

#include "gui/chat.h"
#include "gui/config.h"
#include "gui/connect.h"
#include "gui/help.h"
#include "gui/mixer.h"
#include "gui/recording.h"
#include "gui/stats.h"
#include "peer/client_peer.h"
#include "sound/jack.h"

// Still null while the constructor runs, because the start-up code assigns it from the finished
// object; code that panels may call early has to check it.
QuavelClient *quavel_window = nullptr;

#define QUAVEL_WATCHDOG_MS 250
#define QUAVEL_FLASH_MS 1000

// Registers the compiled-in resources by hand, which Qt needs when they are linked from a static
// library. It has to run before the window icon is loaded from its ":/" path.
static void quavel_init_resources() { Q_INIT_RESOURCE(quavel); }

// ---- QuavelClientButton

QuavelClientButton::QuavelClientButton(const QString &text, QWidget *parent)
    : QuavelPushButton(text, parent) {
  QObject::connect(&flash_timer, &QTimer::timeout, this, &QuavelClientButton::handle_timeout);
  // Made before the window's own released() connection, so a click stops the
  // flash before the tab switches.
  QObject::connect(this, &QAbstractButton::released, this, &QuavelClientButton::handle_released);
}

// A repeated call restarts the one-second period from the faint face. The face changes on each
// timeout, so a full cycle takes two seconds.
void QuavelClientButton::startFlash() {
  flash_timer.start(QUAVEL_FLASH_MS);
  flash = true;
  flash_phase = false;
  update();
}

void QuavelClientButton::handle_timeout() {
  if (!flash) return;
  flash_phase = !flash_phase;
  update();
}

void QuavelClientButton::handle_released() {
  flash = false;
  flash_timer.stop();
  update();
}

// highlight is derived afresh for every paint, so a value set elsewhere does not survive to the
// screen.
void QuavelClientButton::paintEvent(QPaintEvent *event) {
  highlight = flash ? flash_phase : false;
  QuavelPushButton::paintEvent(event);
}

// ---- QuavelClient

QuavelClient::QuavelClient()
    : b_connect(tr("S&ERVER")),
      b_mixer(tr("&MIXER")),
      b_lyrics(tr("&LYRICS")),
      b_chat(tr("CH&AT")),
      b_recording(tr("F&ILE")),
      b_config(tr("CON&FIG")),
      b_stats(tr("&STATS")),
      b_help(tr("&HELP")) {
  quavel_init_resources();
  setLayout(&layout);

  setWindowTitle(QStringLiteral("QUAVEL Online Jamming Client v1.2.8"));
  setWindowIcon(QIcon(QStringLiteral(":/Quavel.png")));

  QObject::connect(&b_connect, &QAbstractButton::released, this, &QuavelClient::handle_connect);
  QObject::connect(&b_mixer, &QAbstractButton::released, this, &QuavelClient::handle_mixer);
  QObject::connect(&b_lyrics, &QAbstractButton::released, this, &QuavelClient::handle_lyrics);
  QObject::connect(&b_chat, &QAbstractButton::released, this, &QuavelClient::handle_chat);
  QObject::connect(&b_recording, &QAbstractButton::released, this, &QuavelClient::handle_recording);
  QObject::connect(&b_config, &QAbstractButton::released, this, &QuavelClient::handle_config);
  QObject::connect(&b_stats, &QAbstractButton::released, this, &QuavelClient::handle_stats);
  QObject::connect(&b_help, &QAbstractButton::released, this, &QuavelClient::handle_help);

  QuavelClientButton *tabs[] = {&b_connect,   &b_mixer,  &b_lyrics, &b_chat,
                                &b_recording, &b_config, &b_stats,  &b_help};
  for (int i = 0; i < 8; i++) layout.addWidget(tabs[i], 0, i);
  layout.addWidget(&stack, 1, 0, 1, 9);
  // Column 8 holds no button and takes all spare width, which keeps the tabs packed to the left.
  // The stack spans it too, hence nine columns for eight tabs.
  layout.setColumnStretch(8, 1);
  layout.setRowStretch(1, 1);

  // Created without a parent; addWidget below hands each panel to the stack, which then deletes
  // it.
  connect = new QuavelConnect;
  mixer = new QuavelMixer;
  lyrics = new QuavelLyrics;
  chat = new QuavelChat;
  recording = new QuavelRecording;
  config = new QuavelConfig;
  stats = new QuavelStats;
  help = new QuavelHelp;
  for (QWidget *panel :
       std::initializer_list<QWidget *>{connect, mixer, lyrics, chat, recording, config, stats, help})
    stack.addWidget(panel);

  // The button lives in the config panel and the slot in the lyrics panel, so they are joined
  // here, where both exist.
  QObject::connect(config->fontButton(), &QAbstractButton::released, lyrics,
                   &QuavelLyrics::handle_font_dialog);

  if (quavel_client != nullptr) {
    // The client peer emits these on the tick thread.
    const auto q = Qt::QueuedConnection;
    // Queued delivery runs the mixer slots on the window's own thread. A direct call would touch
    // widgets from the tick thread, which Qt does not allow.
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderLevel, mixer,
                     &QuavelMixer::handle_fader_level, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderGain, mixer,
                     &QuavelMixer::handle_fader_gain, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderPan, mixer,
                     &QuavelMixer::handle_fader_pan, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderName, mixer,
                     &QuavelMixer::handle_fader_name, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderIcon, mixer,
                     &QuavelMixer::handle_fader_icon, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderEQ, mixer,
                     &QuavelMixer::handle_fader_eq, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderDisconnect, mixer,
                     &QuavelMixer::handle_fader_disconnect, q);
    QObject::connect(quavel_client, &quavel_client_peer::receivedFaderSelf, mixer,
                     &QuavelMixer::handle_fader_self, q);
  }

  QObject::connect(&watchdog, &QTimer::timeout, this, &QuavelClient::handle_watchdog);
  watchdog.start(QUAVEL_WATCHDOG_MS);
}

// Runs before the stack member destroys the panels, so their destructors already see a null
// quavel_window.
QuavelClient::~QuavelClient() {
  if (quavel_window == this) quavel_window = nullptr;
}

// The panel is raised first and focused second, since a hidden widget cannot hold the focus. The
// other tab handlers follow the same order.
void QuavelClient::handle_connect() {
  stack.setCurrentWidget(connect);
  connect->setFocus(Qt::OtherFocusReason);
}

void QuavelClient::handle_mixer() {
  stack.setCurrentWidget(mixer);
  mixer->setFocus(Qt::OtherFocusReason);
}

void QuavelClient::handle_lyrics() {
  stack.setCurrentWidget(lyrics);
  lyrics->setFocus(Qt::OtherFocusReason);
}

// Focus goes to the message line rather than the panel, so the user can type at once.
void QuavelClient::handle_chat() {
  stack.setCurrentWidget(chat);
  chat->inputLine()->setFocus(Qt::OtherFocusReason);
}

void QuavelClient::handle_recording() {
  stack.setCurrentWidget(recording);
  recording->setFocus(Qt::OtherFocusReason);
}

void QuavelClient::handle_config() {
  stack.setCurrentWidget(config);
  config->setFocus(Qt::OtherFocusReason);
}

void QuavelClient::handle_stats() {
  stack.setCurrentWidget(stats);
  stats->setFocus(Qt::OtherFocusReason);
}

void QuavelClient::handle_help() {
  stack.setCurrentWidget(help);
  help->setFocus(Qt::OtherFocusReason);
}

// Balance curve: 0 -> 0, 1 -> 1, exponential in between so the middle keys give
// a usable mix rather than a linear cross-fade.
static double quavel_balance_curve(double x) {
  // The divisor 255 is 2^8 - 1, which makes 1 map to exactly 1. The middle is low: 0.5 gives (2^4
  // - 1) / 255, about 0.06.
  if (x > 0) return (std::exp2(8 * x) - 1) / 255;
  if (x < 0) return -(std::exp2(-8 * x) - 1) / 255;
  return 0;
}

// Polls instead of reacting to changes, so a moved control reaches the peer within about 250 ms.
// The two curve values run in opposite directions and are divided by their sum, so the shares add
// up to 1: at 0.5 both are 0.5, and at 0.25 they are 3/66 and 63/66, about 0.05 and 0.95. For
// positions from 0 to 1 the sum is at least 30/255, so the division is always defined.
void QuavelClient::handle_watchdog() {
  const QuavelStrip &local = mixer->local;
  const double b = local.fader.value;
  const double l = quavel_balance_curve(b);
  const double r = quavel_balance_curve(1 - b);
  float level[2] = {0, 0};
  if (quavel_client != nullptr) {
    QMutexLocker locker(&quavel_client->lock);
    for (int ch = 0; ch < 2; ch++) {
      // Read and halved under one lock, so no update made under it is lost in between. A peak of
      // 0.8 that is not renewed shows as 0.4 and 0.2 on the next two ticks.
      level[ch] = quavel_client->input_level[ch];
      quavel_client->input_level[ch] = level[ch] * 0.5f;  // the peak display decays by half
    }
    quavel_client->local_bits = local.bits();
    quavel_client->balance[0] = float(l / (l + r));
    quavel_client->balance[1] = float(r / (l + r));
    quavel_client->local_pan = local.fader.pan;
  }
  // Done after the lock is released, so widget work does not hold up threads waiting for it.
  // Without a client peer both meters get level 0.
  mixer->local.fader.setLevels(meter_value(level[0]), meter_value(level[1]));
}

// Settings are saved while the panels that hold them still exist, and after the disconnect.
void QuavelClient::closeEvent(QCloseEvent *event) {
  event->accept();
  handle_connect();  // with the SERVER tab showing the disconnect stays silent
  connect->handle_disconnect();
  saveSettings();
  quavel_sound_uninit();
  // Ends app.exec() in quavel_client_main, which then returns 0.
  QCoreApplication::exit(0);
}
