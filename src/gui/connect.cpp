#include "gui/connect.h"

QuavelConnect::QuavelConnect(QWidget *parent) : QWidget(parent) {}
