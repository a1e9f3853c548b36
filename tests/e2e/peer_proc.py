"""A peer the tests run as a child (a browser driver, an aiortc peer) that
reports by printing JSON lines: every line is kept, the last is at hand."""
import json
import signal
import subprocess
import threading

import lumen


class PeerProcess:
    def __init__(self, args, keep_stderr=False):
        """keep_stderr: the child's error output is kept for why()."""
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if keep_stderr else subprocess.DEVNULL, text=True,
                                     stdin=subprocess.DEVNULL)
        self.lines = []
        self.err = []
        self._readers = [threading.Thread(target=self._read, daemon=True)]
        if keep_stderr:
            self._readers.append(threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True))
        for t in self._readers:
            t.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.append(json.loads(line))
            except ValueError:
                pass

    @property
    def last(self):
        return self.lines[-1] if self.lines else {}

    def wait_for(self, pred, timeout):
        return lumen.wait_until(lambda: bool(self.last) and pred(self.last), timeout * lumen.TIMEOUT_SCALE, 0.2)

    def why(self):
        return "%s\n%s" % (self.last, "".join(self.err[-60:]))

    def stop(self):
        lumen.stop_process(self.proc)
        for t in self._readers:
            t.join(5)
        self.proc.stdout.close()
        if self.proc.stderr:
            self.proc.stderr.close()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(5)


def stop_all(peers, server):
    """Stops the peers, then the server they were talking to (None: none started)."""
    for p in peers:
        p.stop()
    if server:
        server.stop()
