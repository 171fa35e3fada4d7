#pragma once
// The FILE tab: recording and playback of WAV files in the music folder.

#include <QWidget>

class QuavelRecording : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelRecording(QWidget *parent = nullptr);
};
