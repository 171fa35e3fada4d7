/*
 * Lays out the filter editor with its buttons and fills it with preset texts. The editor's plain
 * text is the only state: a preset replaces all of it, and closing merely hides the window with
 * the text kept. Apply here only warns about the length; the owning strip listens to the same
 * button and passes the text on from there.
 */
#include "gui/equalizer.h"

#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPixmap>

#include "peer/client_peer.h"

// The strip title compares the trimmed editor text with this same line to decide whether a filter
// is set, so the two must change together.
const char quavel_eq_disabled[] = "filtersize 0.0ms 0.0ms\n";

QuavelEqualizer::QuavelEqualizer(QWidget *parent)
    : QuavelTWidget(parent),
      b_defaults(tr("Defa&ults")),
      b_disable(tr("&Disable")),
      b_apply(tr("&Apply")),
      b_close(tr("&Close")),
      b_lowpass(tr("&LowPass")),
      b_highpass(tr("&HighPass")),
      b_bandpass(tr("&BandPass")),
      b_longdelay(tr("LongDela&y")) {
  setWindowTitle(tr("QUAVEL Equalizer"));
  // Decoded once: every one of the 257 strips has its own dialog.
  static const QIcon icon(QPixmap(QStringLiteral(":/Quavel.png")));
  setWindowIcon(icon);

  spec_group.setTitle(tr("Filter specification"));
  control_group.setTitle(tr("Control"));
  // Tab moves on to the buttons instead of entering a tab character into the text.
  editor.setTabChangesFocus(true);
  editor.setAcceptRichText(false);
  editor.setLineWrapMode(QTextEdit::NoWrap);
  spec_group.grid.addWidget(&editor, 0, 0);

  QGridLayout &g = control_group.grid;
  g.addWidget(&b_defaults, 0, 0);
  g.addWidget(&b_lowpass, 0, 1);
  g.addWidget(&b_longdelay, 0, 2);
  g.addWidget(&b_disable, 0, 3);
  g.addWidget(&b_highpass, 1, 0);
  g.addWidget(&b_bandpass, 1, 1);
  g.addWidget(&b_apply, 1, 2);
  g.addWidget(&b_close, 1, 3);

  layout.addWidget(&spec_group, 0, 0);
  layout.addWidget(&control_group, 1, 0);
  layout.setRowStretch(0, 1);
  setLayout(&layout);

  QObject::connect(&b_defaults, &QAbstractButton::released, this, &QuavelEqualizer::handle_defaults);
  QObject::connect(&b_disable, &QAbstractButton::released, this, &QuavelEqualizer::handle_disable);
  QObject::connect(&b_apply, &QAbstractButton::released, this, &QuavelEqualizer::handle_apply);
  QObject::connect(&b_close, &QAbstractButton::released, this, &QuavelEqualizer::handle_close);
  QObject::connect(&b_lowpass, &QAbstractButton::released, this, &QuavelEqualizer::handle_lowpass);
  QObject::connect(&b_highpass, &QAbstractButton::released, this, &QuavelEqualizer::handle_highpass);
  QObject::connect(&b_bandpass, &QAbstractButton::released, this, &QuavelEqualizer::handle_bandpass);
  QObject::connect(&b_longdelay, &QAbstractButton::released, this, &QuavelEqualizer::handle_longdelay);

  handle_disable();
  resize(480, 400);
}

void QuavelEqualizer::handle_disable() { setText(QString::fromLatin1(quavel_eq_disabled)); }

void QuavelEqualizer::handle_defaults() {
  // A flat response on the third-octave frequencies, ready for editing.
  static const char *const bands[] = {"20",   "25",   "31.5", "40",    "50",    "63",    "80",   "100",
                                      "125",  "160",  "200",  "250",   "315",   "400",   "500",  "630",
                                      "800",  "1000", "1250", "1600",  "2000",  "2500",  "3150", "4000",
                                      "5000", "6300", "8000", "10000", "12500", "16000", "20000"};
  QString t = QStringLiteral("filtersize 0.0ms 2.0ms\nnormalize\n");
  for (const char *band : bands) t += QLatin1String(band) + QLatin1String(" 1\n");
  setText(t);
}

void QuavelEqualizer::handle_lowpass() {
  setText(QStringLiteral("filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n"));
}

void QuavelEqualizer::handle_highpass() {
  setText(QStringLiteral("filtersize 0.0ms 2.0ms\nnorm\n150 0\n1000 1\n"));
}

void QuavelEqualizer::handle_bandpass() {
  setText(QStringLiteral("filtersize 0.0ms 2.0ms\nnorm\n250 0\n500 1\n1000 1\n2000 0\n"));
}

void QuavelEqualizer::handle_longdelay() {
  int delay = 8;  // ms of margin on top of what the link itself takes
  // The lock covers just the two reads and is released before the editor is touched. With a round
  // trip of 20 and a jitter of 5 the text starts with "filtersize 33.0ms 0.0ms"; without a client
  // the delay stays 8.
  if (quavel_client != nullptr) {
    QMutexLocker locker(&quavel_client->lock);
    delay += quavel_client->output_pkt.round_trip + quavel_client->input_pkt.jitter;
  }
  setText(QStringLiteral("filtersize %1.0ms 0.0ms\nnorm\n").arg(delay));
}

void QuavelEqualizer::handle_apply() {
  // Counted in Latin-1, the form in which the mixer sends the text, so the size is in bytes. This
  // slot is connected before the strip's own, so the message box is closed before the strip
  // handles the click.
  const qsizetype n = text().toLatin1().size();
  if (n > QUAVEL_FILTER_TEXT_MAX)
    QMessageBox::information(
        this, tr("EQUALIZER"),
        tr("Number of characters %1 in\nfilter specification is greater than 255!\n").arg(n),
        QMessageBox::Ok);
}

void QuavelEqualizer::handle_close() { hide(); }

void QuavelEqualizer::keyPressEvent(QKeyEvent *event) {
  // Keys the editor leaves unhandled arrive here; those other than Escape are dropped.
  if (event->key() == Qt::Key_Escape) hide();
}
