#include "gui/client_main.h"

#include <QApplication>

int quavel_client_main(int argc, char **argv, const quavel_options &) {
  QApplication app(argc, argv);
  return 0;
}
