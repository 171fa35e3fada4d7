// The client's per-user settings store and the connect password in the
// desktop's secure credential storage. Main thread.

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QSettings>
#include <QSignalBlocker>
#include <QTimer>
#include <cstdio>

#include "core/quavel.h"
#include "gui/client_window.h"
#include "gui/config.h"
#include "gui/connect.h"

// How long a credential request may take before the password is given up for
// this run: a reachable service answers in milliseconds.
#define QUAVEL_KEYCHAIN_WAIT_MS 5000

static const char password_key[] = "password";

static QString store_name() {
  return quavel_profile == 0 ? QStringLiteral("Quavel") : QStringLiteral("Quavel%1").arg(quavel_profile);
}

// Without a credential service the password is simply not remembered; say so
// once per run rather than at every save.
static void keychain_unavailable(const QKeychain::Job *job) {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(stderr, "quavel: no secure credential storage (%s); the password is not remembered\n",
               job != nullptr ? qPrintable(job->errorString()) : "no answer");
}

// Runs a credential job to its end or to the time limit, whichever is first.
// The job deletes itself when it finishes, also after an abandoned wait.
static bool run_job(QKeychain::Job *job, QString *text_out) {
  QEventLoop loop;
  bool done = false;
  bool ok = false;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *j) {
    done = true;
    ok = j->error() == QKeychain::NoError;
    if (ok && text_out != nullptr) *text_out = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
    if (!ok && j->error() != QKeychain::EntryNotFound) keychain_unavailable(j);
    loop.quit();
  });
  job->setAutoDelete(true);
  job->start();
  if (!done) {
    QTimer::singleShot(QUAVEL_KEYCHAIN_WAIT_MS, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  if (!done) keychain_unavailable(nullptr);
  return ok;
}

static bool read_password(QString &out) {
  auto *job = new QKeychain::ReadPasswordJob(store_name());
  job->setKey(QString::fromLatin1(password_key));
  return run_job(job, &out);
}

static bool write_password(const QString &text) {
  auto *job = new QKeychain::WritePasswordJob(store_name());
  job->setKey(QString::fromLatin1(password_key));
  job->setTextData(text);
  return run_job(job, nullptr);
}

void QuavelClient::saveSettings() {
  QSettings store(store_name(), QString());
  QuavelConnect &c = *connect;
  QuavelConfig &cfg = *config;

  store.beginGroup(QStringLiteral("connect"));
  store.setValue(QStringLiteral("username"), c.name.edit.text());
  store.setValue(QStringLiteral("icon"), c.icon.selection);
  // A password put into the file by hand moves to the credential storage
  // once that has taken it; without a service the file stays as it is.
  if (write_password(c.password.edit.text())) store.remove(QString::fromLatin1(password_key));
  store.setValue(QStringLiteral("server"), c.server.edit.text());
  store.setValue(QStringLiteral("list"), c.server.list.toPlainText());
  store.endGroup();

  QuavelDeviceSelection &dev = cfg.devices;
  dev.refresh();
  const quavel_sound_backend &b = *dev.backend;
  store.beginGroup(QStringLiteral("config"));
  store.setValue(QStringLiteral("effects_level"), int(cfg.effects.level));
  store.setValue(QStringLiteral("uplink_format"), int(cfg.uplink.index));
  store.setValue(QStringLiteral("downlink_format"), int(cfg.downlink.index));
  store.setValue(QStringLiteral("mixer_cols"), cfg.mixer.spin.value());
  store.setValue(QStringLiteral("input_device"), b.set_input_device(-1));
  store.setValue(QStringLiteral("output_device"), b.set_output_device(-1));
  store.setValue(QStringLiteral("input_left"), b.set_input_channel(0, -1));
  store.setValue(QStringLiteral("output_left"), b.set_output_channel(0, -1));
  store.setValue(QStringLiteral("input_right"), b.set_input_channel(1, -1));
  store.setValue(QStringLiteral("output_right"), b.set_output_channel(1, -1));
  store.setValue(QStringLiteral("buffer_samples"), dev.toggleBufferSamples(0));
  store.setValue(QStringLiteral("output_jitter"), dev.output_jitter.value());
  store.setValue(QStringLiteral("input_jitter"), dev.input_jitter.value());
  store.endGroup();
}

void QuavelClient::loadSettings() {
  QSettings store(store_name(), QString());
  QuavelConnect &c = *connect;
  QuavelConfig &cfg = *config;
  auto get_int = [&](const char *key, const char *def) {
    return store.value(QString::fromLatin1(key), QString::fromLatin1(def)).toInt();
  };
  auto get_string = [&](const char *key, const char *def) {
    return store.value(QString::fromLatin1(key), QString::fromLatin1(def)).toString();
  };

  store.beginGroup(QStringLiteral("connect"));
  c.name.edit.setText(get_string("username", ""));
  c.icon.setSelection(unsigned(get_int("icon", "0")));
  QString password;
  if (!read_password(password) || password.isEmpty()) password = get_string(password_key, "");
  c.password.edit.setText(password);
  c.server.edit.setText(get_string("server", QUAVEL_DEFAULT_SERVER));
  {
    const QSignalBlocker block(&c.server.list);
    c.server.list.setPlainText(get_string("list", ""));
  }
  c.server.list.updateSelection(c.server.edit.text());
  store.endGroup();

  store.beginGroup(QStringLiteral("config"));
  {
    const QSignalBlocker block(&cfg.effects);
    cfg.effects.select(get_int("effects_level", "0"));
  }
  cfg.uplink.select(get_int("uplink_format", "1"));
  cfg.downlink.select(get_int("downlink_format", "1"));
  {
    // The column count and the jitter apply even when the stored value is
    // what the spin box already shows.
    const QSignalBlocker block(&cfg.mixer.spin);
    cfg.mixer.spin.setValue(get_int("mixer_cols", "257"));
  }
  cfg.mixer.handle_selection();
  static const char *const device_keys[7] = {"input_device", "output_device", "input_left",    "output_left",
                                             "input_right",  "output_right",  "buffer_samples"};
  for (int i = 0; i < 7; i++) restored_devices[i] = get_int(device_keys[i], i == 6 ? "96" : "-1");
  QuavelDeviceSelection &dev = cfg.devices;
  {
    const QSignalBlocker block(&dev.output_jitter);
    dev.output_jitter.setValue(get_int("output_jitter", "8"));
  }
  dev.handle_set_output_jitter(dev.output_jitter.value());
  {
    const QSignalBlocker block(&dev.input_jitter);
    dev.input_jitter.setValue(get_int("input_jitter", "8"));
  }
  dev.handle_set_input_jitter(dev.input_jitter.value());
  store.endGroup();
}
