#pragma once
// A mixer populated the way a session fills it: named peers with icons,
// some settings changed, live levels. Shared by the benchmark and the screenshots.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cmath>

#include "gui/mixer.h"

inline QByteArray scene_icon(int i) {
  static const char *const names[] = {"heart",  "bell",       "circle", "speaker", "smiley",
                                      "guitar", "microphone", "tuba",   "flute",   "waveform",
                                      "sun",    "jack",       "note"};
  QFile f(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(names[i % 13])));
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

inline void scene_populate(QuavelMixer &m, int peers, const QStringList &nicks) {
  for (int i = 0; i < peers; i++) {
    const QString nick = i < nicks.size() ? nicks[i] : QStringLiteral("Player %1").arg(i + 1);
    m.handle_fader_name(0, uint8_t(i), new QString(nick));
    m.handle_fader_icon(0, uint8_t(i), new QByteArray(scene_icon(i)));
  }
}

// Levels that move like music: a slow swell per strip, offset by index.
inline void scene_levels(QuavelMixer &m, int peers, int step) {
  for (int i = 0; i < peers; i++) {
    const float l = 0.5f + 0.5f * std::sin(0.7f * step + 0.9f * i);
    const float r = 0.5f + 0.5f * std::sin(0.6f * step + 1.3f * i);
    m.handle_fader_level(0, uint8_t(i), 0.6f * l * l, 0.6f * r * r);
  }
}
