#include "gui/stats.h"

QuavelStats::QuavelStats(QWidget *parent) : QWidget(parent) {}
