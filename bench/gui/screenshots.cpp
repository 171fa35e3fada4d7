// Takes the window's screenshots: every tab, a mixer with a few named peers in
// a session, a flashing tab, and an equalizer dialog. Feeds the panels the way
// the client peer's signals would.
// Usage: quavel_screenshots <output dir>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>

#include "gui/chat.h"
#include "gui/client_window.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "mixer_scene.h"
#include "peer/client_peer.h"

// Drives one real client window through its tabs and writes a numbered PNG of each state into the
// given directory. Panel slots and button clicks are called directly, so no server is needed to
// fill the mixer, lyrics or chat. State carries over from shot to shot, which makes the order of
// the steps matter.
static void settle(int ms = 150) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Events are pumped before the grab so that pending layout, repaints and timers take effect first.
// A failed write is printed and returned, not fatal.
static bool save(QWidget *w, const QDir &dir, const char *name) {
  settle();
  const bool ok = w->grab().save(dir.filePath(QString::fromLatin1(name) + ".png"));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED",
              qPrintable(dir.filePath(QString::fromLatin1(name) + ".png")));
  return ok;
}

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  // Checked after QApplication is built, because its constructor removes the options Qt recognises
  // from argc and argv.
  if (argc < 2) {
    std::fprintf(stderr, "usage: quavel_screenshots <output dir>\n");
    return 1;
  }
  // The directory is not created here; if it is missing, each save reports FAILED.
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  quavel_client = new quavel_client_peer;
  quavel_window = new QuavelClient;
  QuavelClient &w = *quavel_window;
  w.loadSettings();
  w.resize(1280, 800);
  w.show();
  settle(300);

  bool ok = save(&w, dir, "01-server");
  QuavelMixer &m = *w.mixer;
  m.handle_fader_name(255, 0, new QString("Robin"));
  m.handle_fader_icon(255, 0, new QByteArray(scene_icon(6)));
  scene_populate(m, 5, {"Ada", QString::fromUtf8("Bj\u00f6rn"), "Chiara", "Dmitri", "Emeka"});
  // Used again after setColumns(4) below, so the strips must stay in place when the columns
  // change.
  QuavelStrip *p = m.peers;
  p[1].handleMute();
  p[2].handleSolo();
  p[3].eq.handle_lowpass();
  p[3].handleEQApply();
  p[3].handleGain(-1);
  p[3].handleGain(-1);
  p[4].handlePan(1);
  p[4].handlePan(1);
  p[4].handlePan(1);
  m.handle_fader_gain(0, 0, 0.8f);
  m.handle_fader_gain(0, 2, 0.6f);
  m.local.fader.setValue(0.5f);
  // Step 3 gives strip 0 a left level of 0.6 * 0.93 * 0.93, about 0.52.
  scene_levels(m, 5, 3);
  m.handle_fader_level(255, 0, 0.3f, 0.25f);

  w.b_mixer.click();
  // Unlike &&, &= still calls save after an earlier failure, so the remaining shots are taken.
  ok &= save(&w, dir, "02-mixer");
  w.b_lyrics.click();
  w.lyrics->addLine("When the night has come");
  w.lyrics->addLine("And the land is dark");
  settle(600);
  ok &= save(&w, dir, "03-lyrics");
  w.b_chat.click();
  w.chat->addChatLine("Ada: ready when you are");
  w.chat->addChatLine("Chiara: count us in, 4 bars");
  ok &= save(&w, dir, "04-chat");
  w.b_mixer.startFlash();
  w.b_mixer.handle_timeout();  // the bright half of the flash
  w.b_mixer.update();
  ok &= save(&w, dir, "05-chat-mixer-flashing");
  w.b_mixer.handle_released();
  w.b_recording.click();
  ok &= save(&w, dir, "06-file");
  w.b_config.click();
  ok &= save(&w, dir, "07-config");
  w.b_stats.click();
  ok &= save(&w, dir, "08-stats");
  w.b_help.click();
  ok &= save(&w, dir, "09-help");

  m.setColumns(4);
  w.b_mixer.click();
  ok &= save(&w, dir, "10-mixer-four-columns");
  p[3].handleEQShow();
  // Grabs the equalizer widget alone, not the main window.
  ok &= save(&p[3].eq, dir, "11-equalizer");
  return ok ? 0 : 1;
}
