#include "gui/recording.h"

QuavelRecording::QuavelRecording(QWidget *parent) : QWidget(parent) {}
