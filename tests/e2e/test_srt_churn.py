"""Many SRT publishers at once on the real binary: those that close together
or are killed together all leave the registry, the hub listing and their
threads, and their names can be published again; a publisher that sends
nothing is closed after srt/maxidle; an idle stream's thread waits rather
than polls."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

from test_srt_ingest import SCALE, Base  # noqa: E402

CALLERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "srt_callers.py")
MANY = 200
# the housekeeping pass that sweeps and applies the idle limit runs every 6 s
TICK = 6


class Churn(Base):
    def callers(self, prefix, count, every, kind="MEDIA"):
        """count publishers live/<prefix><i> in one process; every > 0: each
        sends a message of that kind (srt_callers.py) that often, else never."""
        err = open(self.path(f"callers-{prefix}-{len(self.procs)}.err"), "w+")
        self.addCleanup(err.close)
        p = self.spawn(["/usr/bin/python3", CALLERS, str(self.port), prefix, str(count), str(every), kind],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
        line = p.stdout.readline().strip()
        if line != f"connected {count}":
            err.seek(0)
            self.fail(f"{line}: {err.read()[-2000:]}")
        return p

    def burst(self, prefix, count):
        """count publishers connecting at once, none trying again: (connected, refused)."""
        err = open(self.path(f"callers-{prefix}-{len(self.procs)}.err"), "w+")
        self.addCleanup(err.close)
        p = self.spawn(["/usr/bin/python3", CALLERS, str(self.port), prefix, str(count), "1", "MEDIA", "BURST"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
        m = re.fullmatch(r"connected (\d+) refused (\d+)", p.stdout.readline().strip())
        err.seek(0)
        self.burst_err = err.read()[-2000:]
        self.assertIsNotNone(m, self.burst_err)
        return p, int(m.group(1)), int(m.group(2))

    def close(self, p):
        p.stdin.write("close\n")
        p.stdin.flush()
        self.assertEqual(p.stdout.readline().strip(), "closed")
        p.wait(timeout=10)

    def listed(self):
        """Names of the hub's streams in the management API."""
        url = f"http://127.0.0.1:{self.wd.ports['http']}/api/live"
        with urllib.request.urlopen(url, timeout=10) as r:
            return {s.rsplit("/", 1)[1] for s in json.loads(r.read())["stream"]}

    def names(self, prefix, count):
        return {f"{prefix}{i}" for i in range(count)}

    def threads(self, name=None):
        pid = self.srv.proc.pid
        if name is None:
            return len(os.listdir(f"/proc/{pid}/task"))
        n = 0
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{t}/comm") as f:
                    n += f.read().strip() == name
            except OSError:
                pass
        return n

    def wakeups(self, name):
        """Context switches of the server's threads of that name."""
        pid = self.srv.proc.pid
        total = 0
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{t}/comm") as f:
                    if f.read().strip() != name:
                        continue
                with open(f"/proc/{pid}/task/{t}/status") as f:
                    total += sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
            except OSError:
                pass
        return total

    def registered(self, names):
        return lumen.wait_until(lambda: names <= self.listed(), 20 * SCALE, 0.5)

    def gone(self, names, base_threads):
        """None of the names listed and the threads back, within 30 s."""
        ok = lumen.wait_until(lambda: not (names & self.listed()) and self.threads("swap:in") == 0
                              and self.threads() <= base_threads, 30 * SCALE, 0.5)
        left = names & self.listed()
        return ok, f"{len(left)} left, {self.threads()} threads of {base_threads}, " \
                   f"{self.threads('swap:in')} swap:in"

    def leave_and_publish_again(self, prefix, end):
        """MANY publishers that send, ended together by end(process): none
        listed and the threads back within 30 s; then every name publishes
        again and leaves again."""
        self.assertTrue(self.srv.wait_started())
        self.listed()
        base = self.threads()
        names = self.names(prefix, MANY)
        p = self.callers(prefix, MANY, 1)
        self.assertTrue(self.registered(names))
        self.assertEqual(self.threads("swap:in"), MANY)
        end(p)
        ok, why = self.gone(names, base)
        self.assertTrue(ok, why)
        again = self.callers(prefix, MANY, 1)
        self.assertTrue(self.registered(names))
        self.assertNotIn("has exist publisher", self.wd.log_text())
        self.close(again)
        ok, why = self.gone(names, base)
        self.assertTrue(ok, why)
        # nothing left for the stop to deregister
        self.srv.stop()
        self.srv = None
        log = self.wd.log_text()
        running = log[:log.index("the srt server stop")]
        self.assertEqual(running.count("srt-manager delete publisher(obj"), 2 * MANY)
        self.assertEqual(log.count("srt-manager add publisher(obj"), 2 * MANY)
        self.assertNotRegex(log, r"delete publisher\(.*\) failed")

    def test_publishers_closed_together_all_leave(self):
        # longer than the test: only the close ends them
        self.start(srt="<maxidle>60</maxidle>")
        self.leave_and_publish_again("a", self.close)

    def test_publishers_killed_together_all_leave(self):
        # the library's peer-idle time-out and the idle limit both take srt/maxidle
        self.start(srt="<maxidle>4</maxidle>")

        def kill(p):
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        self.leave_and_publish_again("k", kill)

    def test_idle_stream_thread_waits_for_data(self):
        self.start(srt="<maxidle>60</maxidle>")
        p = self.callers("w", MANY, 1)
        self.assertTrue(self.registered(self.names("w", MANY)))
        # one message a second must not take hundreds of wake-ups a second
        # (a poll of 1-5 ms did)
        w0, t0 = self.wakeups("swap:in"), time.time()
        time.sleep(2)
        rate = (self.wakeups("swap:in") - w0) / (time.time() - t0) / MANY
        self.assertLess(rate, 50)
        self.close(p)

    def test_silent_publisher_is_closed_after_maxidle_a_sending_one_stays(self):
        idle = 2
        self.start(srt=f"<maxidle>{idle}</maxidle>")
        self.assertTrue(self.srv.wait_started())
        sending = self.callers("talk", 1, 0.2)
        closed = r"srt-live\(obj: .*/live/quiet0\) had been closed\(max idle\)\."
        deleted = r"srt-manager delete publisher\(obj: .*/live/quiet0\)!"
        # twice: the name is free again after the close, and the sending
        # one stays through more than one pass
        for round in (1, 2):
            t0 = time.time()
            silent = self.callers("quiet", 1, 0)
            self.assertTrue(self.registered({"talk0", "quiet0"}))
            self.assertTrue(lumen.wait_until(lambda: len(re.findall(closed, self.wd.log_text())) == round,
                                             (idle + TICK + 4) * SCALE, 0.2))
            self.assertGreaterEqual(time.time() - t0, idle)
            self.assertTrue(lumen.wait_until(lambda: len(re.findall(deleted, self.wd.log_text())) == round,
                                             5 * SCALE, 0.2))
            self.assertTrue(lumen.wait_until(lambda: "quiet0" not in self.listed(), 5 * SCALE, 0.2))
            self.close(silent)
        self.assertIn("talk0", self.listed())
        self.assertNotIn("/live/talk0) had been closed", self.wd.log_text())
        self.close(sending)

    def test_callers_starting_at_once_are_all_accepted(self):
        self.start()
        self.assertTrue(self.srv.wait_started())
        p, connected, refused = self.burst("burst", MANY)
        self.assertEqual((connected, refused), (MANY, 0), self.burst_err)
        self.assertTrue(self.registered(self.names("burst", MANY)))
        self.close(p)

    def test_publisher_of_null_packets_or_tables_alone_is_closed_after_maxidle(self):
        # a CBR encoder whose input died: idle counts from the last media payload
        idle = 2
        self.start(srt=f"<maxidle>{idle}</maxidle>")
        self.assertTrue(self.srv.wait_started())
        sending = self.callers("talk", 1, 0.2)
        empty = [self.callers("nulls", 1, 0.2, "NULLS"), self.callers("tables", 1, 0.2, "TABLES")]
        t0 = time.time()
        for name in ("nulls0", "tables0"):
            closed = rf"srt-live\(obj: .*/live/{name}\) had been closed\(max idle\)\."
            self.assertTrue(lumen.wait_until(lambda: re.search(closed, self.wd.log_text()),
                                             (idle + TICK + 4) * SCALE, 0.2), name)
        self.assertGreaterEqual(time.time() - t0, idle)
        self.assertTrue(lumen.wait_until(lambda: not ({"nulls0", "tables0"} & self.listed()), 5 * SCALE, 0.2))
        self.assertIn("talk0", self.listed())
        self.assertNotIn("/live/talk0) had been closed", self.wd.log_text())
        for p in empty:
            self.close(p)
        self.close(sending)


if __name__ == "__main__":
    unittest.main()
