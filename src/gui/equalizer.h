#pragma once
// The equalizer window of a channel strip: holds and length-checks the strip's
// filter specification text and offers presets. The strip applies the text.

#include <QGridLayout>
#include <QTextEdit>

#include "gui/widgets.h"

class QuavelEqualizer : public QuavelTWidget {
  Q_OBJECT
 public:
  explicit QuavelEqualizer(QWidget *parent = nullptr);

  QuavelGroupBox spec_group;
  QuavelGroupBox control_group;
  QGridLayout layout;
  QTextEdit editor;
  QuavelPushButton b_defaults;
  QuavelPushButton b_disable;
  QuavelPushButton b_apply;
  QuavelPushButton b_close;
  QuavelPushButton b_lowpass;
  QuavelPushButton b_highpass;
  QuavelPushButton b_bandpass;
  QuavelPushButton b_longdelay;

  QString text() const { return editor.toPlainText(); }
  void setText(const QString &t) { editor.setPlainText(t); }

 public slots:
  void handle_defaults();
  void handle_disable();
  void handle_apply();
  void handle_close();
  void handle_lowpass();
  void handle_highpass();
  void handle_bandpass();
  void handle_longdelay();

 protected:
  void keyPressEvent(QKeyEvent *event) override;
};

// The preset texts, shared with whoever needs the "no filter" form.
extern const char quavel_eq_disabled[];
