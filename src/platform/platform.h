#pragma once
// The operating-system specific pieces, kept behind one plain interface so the
// rest of the program never needs an #ifdef. This file pair is the Linux version.

// Runs the whole process (every thread created afterwards inherits it) at
// real-time priority `priority`. Returns false when the system refuses.
bool quavel_set_process_rtprio(int priority);

// Raises the calling thread to the maximum priority of its current policy.
void quavel_raise_thread_priority();

// Bytes still waiting in a socket's send queue, or -1 on failure.
int quavel_send_queue_bytes(int fd);

// Detaches into the background like daemon(0, 0). Returns false on failure.
bool quavel_daemonize();
