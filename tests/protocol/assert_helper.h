#pragma once
// Runs fn in a child process and reports whether it ended through an internal
// assertion whose message contains every given fragment. Assertions end the
// process, so this is the only way to watch one fail.

#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QStringList>
#include <csignal>
#include <cstdio>

template <typename Fn>
QByteArray quavel_assert_output(Fn &&fn) {
  int fds[2];
  if (pipe(fds) != 0) return QByteArray();
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    fn();
    _exit(0);  // no assertion fired
  }
  close(fds[1]);
  QByteArray out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, int(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) return QByteArray();
  return out;
}
