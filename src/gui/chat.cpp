#include "gui/chat.h"

QuavelChat::QuavelChat(QWidget *parent) : QWidget(parent) {}
void QuavelChat::addChatLine(const QString &) {}

QuavelLyrics::QuavelLyrics(QWidget *parent) : QWidget(parent) {}
void QuavelLyrics::addLine(const QString &) {}
void QuavelLyrics::handle_fullscreen() {}
void QuavelLyrics::handle_watchdog() {}
void QuavelLyrics::handle_font_dialog() {}
