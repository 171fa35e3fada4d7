#pragma once
// What every panel test needs: the process's MIDI ring, client peer and main
// window as the client start-up makes them, and a watcher that answers the
// modal message boxes the panels open, remembering what they said.

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include "core/quavel.h"
#include "gui/client_window.h"
#include "peer/client_peer.h"
#include "protocol/output_packetizer.h"

inline void panels_make_client() {
  quavel_midi_rings = new quavel_midi_ring[1];
  quavel_midi_rings[0].clear();
  quavel_client = new quavel_client_peer;
  quavel_window = new QuavelClient;
}

inline void panels_destroy_client() {
  delete quavel_window;
  quavel_window = nullptr;
  delete quavel_client;
  quavel_client = nullptr;
  delete[] quavel_midi_rings;
  quavel_midi_rings = nullptr;
}

// Closes every modal message box shortly after it opens; seen holds
// "TITLE|text" for each.
class BoxWatcher : public QObject {
 public:
  QStringList seen;
  QTimer timer;

  BoxWatcher() {
    QObject::connect(&timer, &QTimer::timeout, this, [this] {
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        seen << box->windowTitle() + QLatin1Char('|') + box->text();
        box->done(QMessageBox::Ok);
      }
    });
    timer.start(5);
  }
};

// The queued control messages in order (type and the whole used message area).
inline QList<QByteArray> panels_queue() {
  QList<QByteArray> out;
  QMutexLocker locker(&quavel_client->lock);
  for (quavel_message_node *n = quavel_client->output_pkt.queue.first; n != nullptr; n = n->next)
    out << QByteArray(reinterpret_cast<const char *>(n->data), int(n->data[0]) * 4);
  return out;
}

inline void panels_clear_queue() {
  QMutexLocker locker(&quavel_client->lock);
  quavel_client->output_pkt.queue.clear();
}
