#include "gui/config.h"

QuavelConfig::QuavelConfig(QWidget *parent) : QWidget(parent) {}
