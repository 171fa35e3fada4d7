#pragma once
// The HELP tab: the keyboard shortcuts, read-only but selectable.

#include <QPlainTextEdit>

class QuavelHelp : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit QuavelHelp(QWidget *parent = nullptr);
};
