"""Forwarding on the real binary: a stream published to A is pushed to the
targets of A's policy.xml (another server of ours, nginx with its RTMP
module, an ffmpeg listener)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import rtmp_client  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


def run(cmd, timeout=15):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def encoder(port, name, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-g", "25", "-preset", "ultrafast",
         "-tune", "zerolatency", "-c:a", "aac", "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def probe(url, timeout=8):
    rc, out = run(["ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries", "stream=codec_type",
                   "-of", "csv=p=0", url], timeout)
    return rc == 0 and "video" in out


def probe_until(url, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if probe(url, 6):
            return True
        time.sleep(0.5)
    return False


def flv_tags(path):
    """(type, timestamp, body) of each tag of an FLV file."""
    with open(path, "rb") as f:
        data = f.read()
    pos, out = 13, []
    while pos + 11 <= len(data):
        kind, size = data[pos], int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        out.append((kind, ts, data[pos + 11:pos + 11 + size]))
        pos += 11 + size + 4
    return out


def is_aac_header(kind, body):
    return kind == 8 and len(body) > 1 and body[0] >> 4 == 10 and body[1] == 0


def policy(a_port, targets):
    fw = "".join(f"<forward>{t}</forward>" for t in targets)
    return f'<policy><vhosts><vhost name="rtmp://127.0.0.1:{a_port}/live/*">{fw}</vhost></vhosts></policy>'


class ServerPair(unittest.TestCase):
    def setUp(self):
        self.procs = []
        self.servers = []
        self.dirs = []

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)
        for s in self.servers:
            s.stop()
        for d in self.dirs:
            d.cleanup()

    def server(self, targets_of=None):
        wd = lumen.WorkDir()
        wd.write_config()
        self.dirs.append(wd)
        return wd

    def start(self, wd, targets=(), vhost_port=None):
        if targets:
            wd.write("policy.xml", policy(vhost_port or wd.ports["rtmp"], targets))
        s = lumen.Server(wd)
        self.servers.append(s)
        self.assertTrue(s.wait_log(r"the rtmp server ip"), "server did not start")
        return s

    def test_forward_reaches_peer_and_loop_back_is_filtered(self):
        a, b = self.server(), self.server()
        pa, pb = a.ports["rtmp"], b.ports["rtmp"]
        # B forwards back to A: the stream must not come round again (a
        # forward keeps the source's tcUrl, so B's rule names A's address)
        sa = self.start(a, [f"127.0.0.1:{pb}"])
        sb = self.start(b, [f"127.0.0.1:{pa}"], vhost_port=pa)
        pub = encoder(pa, "cam1", 40)
        self.procs.append(pub)
        self.assertTrue(probe_until(f"rtmp://127.0.0.1:{pb}/live/cam1", 14), "stream did not reach B")
        self.assertTrue(sb.wait_log(rf"filter loopback forward\(127\.0\.0\.1:{pa}\)", 8), b.log_text()[-2000:])
        self.assertTrue(sa.wait_log(r"rtmp-forward\(obj: .*build forward cam1 success", 2))
        lumen.stop_process(pub)
        self.assertTrue(sa.wait_log(r"delete forward\(0x[0-9a-f]+\)!", 8))
        deadline = time.time() + 10
        while time.time() < deadline and probe(f"rtmp://127.0.0.1:{pb}/live/cam1", 4):
            time.sleep(0.5)
        self.assertFalse(probe(f"rtmp://127.0.0.1:{pb}/live/cam1", 4), "forward outlived its publisher")

    def test_forward_to_ffmpeg_listener_records_clean_file(self):
        a = self.server()
        port = lumen.free_port()
        out_dir = tempfile.mkdtemp(prefix="lumen-fwd-")
        try:
            out = os.path.join(out_dir, "out.flv")
            rec = subprocess.Popen(["timeout", "40", "ffmpeg", "-v", "error", "-listen", "1", "-i",
                                    f"rtmp://127.0.0.1:{port}/live/cam1", "-c", "copy", "-y", out],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(rec)
            self.start(a, [f"127.0.0.1:{port}"])
            pub = encoder(a.ports["rtmp"], "cam1", 14)
            self.procs.append(pub)
            pub.wait(40)
            rec.wait(20)
            self.assertTrue(os.path.exists(out) and os.path.getsize(out) > 10000)
            rc, text = run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"], 20)
            self.assertEqual(rc, 0, text)
            self.assertEqual(text.strip(), "", text)
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)

    def test_unreachable_target_is_retried_without_stalling_others(self):
        a = self.server()
        dead = lumen.free_port()
        # a listener that accepts and never answers: each try runs to its bound
        import socket
        hang = socket.socket()
        hang.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hang.bind(("127.0.0.1", 0))
        hang.listen(16)
        try:
            sa = self.start(a, [f"127.0.0.1:{dead}", f"127.0.0.1:{hang.getsockname()[1]}"])
            pub = encoder(a.ports["rtmp"], "cam1", 40)
            self.procs.append(pub)
            self.assertTrue(sa.wait_log(rf"connect forward\(127\.0\.0\.1:{dead}\) failed\(try: 4\)!", 14))
            self.assertTrue(sa.wait_log(r"handshake timeout", 16))
            # meanwhile a second publisher and its players go on
            pub2 = encoder(a.ports["rtmp"], "cam2", 30)
            self.procs.append(pub2)
            t0 = time.time()
            self.assertTrue(probe_until(f"rtmp://127.0.0.1:{a.ports['rtmp']}/live/cam2", 10))
            self.assertTrue(probe(f"rtmp://127.0.0.1:{a.ports['rtmp']}/live/cam1"))
            self.assertLess(time.time() - t0, 12)
            self.assertTrue(sa.wait_log(rf"connect forward\(127\.0\.0\.1:{dead}\) failed\(try: 3\)!", 10))
        finally:
            hang.close()

    def test_bracketed_ipv6_target_is_dialled_and_a_dead_one_given_up(self):
        import socket
        a = self.server()
        a.write_config(extra="<sock><ipv6>true</ipv6></sock>")
        listener = socket.socket(socket.AF_INET6)
        listener.bind(("::1", 0))
        listener.listen(4)
        listener.settimeout(30)
        dead = lumen.free_port()
        try:
            sa = self.start(a, [f"[::1]:{listener.getsockname()[1]}", f"[::1]:{dead}"])
            pub = encoder(a.ports["rtmp"], "cam1", 60)
            self.procs.append(pub)
            conn, _ = listener.accept()
            conn.close()
            # every try spent, the target is given up once, by name
            self.assertTrue(sa.wait_log(rf"connect forward\(\[::1\]:{dead}\) failed\(try: 0\)!", 60),
                            a.log_text()[-3000:])
            self.assertTrue(sa.wait_log(rf"forward\(\[::1\]:{dead}\) given up", 10), a.log_text()[-3000:])
            time.sleep(2)
            self.assertEqual(len(re.findall(rf"forward\(\[::1\]:{dead}\) given up", a.log_text())), 1)
        finally:
            listener.close()

    def test_rtmps_target_needs_trust_or_verification_off(self):
        cd = tempfile.mkdtemp(prefix="lumen-cert-")
        try:
            key, cert = os.path.join(cd, "key.pem"), os.path.join(cd, "cert.pem")
            rc, text = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert])
            self.assertEqual(rc, 0, text)
            b = self.server()
            b.write_config(extra=f"<ssl><serverkey>{key}</serverkey><servercert>{cert}</servercert></ssl>")
            b.write("config.xml", b.read("config.xml").replace("<rtmp><ip></ip>", "<rtmp><ssl>true</ssl><ip></ip>"))
            self.start(b)
            pb = b.ports["rtmp"]
            cases = {"trusted": f"<clientca>{cert}</clientca>", "unchecked": "<verify>false</verify>", "untrusted": ""}
            servers = {}
            for name, ssl in cases.items():
                a = self.server()
                a.write_config(extra=f"<ssl>{ssl}</ssl>")
                pa = a.ports["rtmp"]
                a.write("policy.xml", f'<policy><vhosts><vhost name="rtmp://127.0.0.1:{pa}/live">'
                                      f'<forward rewrite="rtmps://127.0.0.1:{pb}/live">127.0.0.1:{pb}</forward>'
                                      f'</vhost></vhosts></policy>')
                servers[name] = self.start(a)
                self.procs.append(encoder(pa, name, 40))
            for name in ("trusted", "unchecked"):
                self.assertTrue(probe_until(f"rtmps://127.0.0.1:{pb}/live/{name}", 14), name)
            self.assertTrue(servers["untrusted"].wait_log(rf"connect forward\(127\.0\.0\.1:{pb}\) failed\(try: 4\)!", 5))
            self.assertFalse(probe(f"rtmps://127.0.0.1:{pb}/live/untrusted", 5))
        finally:
            shutil.rmtree(cd, ignore_errors=True)

    def nginx(self, apps=("live",)):
        """nginx with its RTMP module on a free loopback port, its applications
        live; stopped and removed with the test."""
        port = lumen.free_port()
        nd = tempfile.mkdtemp(prefix="lumen-nginx-")
        self.addCleanup(shutil.rmtree, nd, True)
        conf = os.path.join(nd, "nginx.conf")
        blocks = " ".join(f"application {a} {{ live on; }}" for a in apps)
        with open(conf, "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; pid {nd}/nginx.pid; error_log {nd}/error.log;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen 127.0.0.1:{port}; {blocks} }} }}
""")
        ng = subprocess.Popen(["nginx", "-p", nd, "-c", conf], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(ng)
        return port

    @unittest.skipUnless(shutil.which("nginx") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"),
                         "nginx with its RTMP module is not installed")
    def test_forward_to_nginx(self):
        a = self.server()
        port = self.nginx()
        self.start(a, [f"127.0.0.1:{port}"])
        pub = encoder(a.ports["rtmp"], "cam1", 40)
        self.procs.append(pub)
        self.assertTrue(probe_until(f"rtmp://127.0.0.1:{port}/live/cam1", 14), a.log_text()[-2000:])

    @unittest.skipUnless(shutil.which("nginx") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"),
                         "nginx with its RTMP module is not installed")
    def test_forward_up_before_the_aac_header_decodes_at_nginx(self):
        src_dir = tempfile.mkdtemp(prefix="lumen-fwd-")
        self.addCleanup(shutil.rmtree, src_dir, True)
        src = os.path.join(src_dir, "src.flv")
        rc, text = run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                        "-i", "sine=frequency=440", "-t", "30", "-c:v", "libx264", "-g", "25", "-preset", "ultrafast",
                        "-c:a", "aac", "-y", src], 60)
        self.assertEqual(rc, 0, text)
        tags = flv_tags(src)
        a = self.server()
        port = self.nginx()
        self.start(a, [f"127.0.0.1:{port}"])
        # waits at nginx for the forward, and sees the stream from its start
        check = subprocess.Popen(["timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "40000000",
                                  "-i", f"rtmp://127.0.0.1:{port}/live/cam1", "-map", "0:v", "-map", "0:a", "-t", "5",
                                  "-f", "null", "-"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        self.procs.append(check)
        # and a player that notes the order of what nginx hands on
        watch = rtmp_client.Client(port, timeout=40)
        self.addCleanup(watch.close)
        watch.connect()
        watch.play("cam1")
        audio = []

        def note():
            try:
                while len(audio) < 20:
                    m = watch.message()
                    if m[0] == 8:
                        audio.append(m[2])
            except (OSError, ConnectionError):
                pass
        noter = threading.Thread(target=note, daemon=True)
        noter.start()
        c = rtmp_client.Client(a.ports["rtmp"])
        self.addCleanup(c.close)
        c.connect()
        c.publish("cam1")
        c.wait_for(lambda m: m[0] == 20 and b"NetStream.Publish.Start" in m[2])
        # AAC frames flow without their header until the forward is up and
        # a little after; then the header comes
        header = next(t for t in tags if is_aac_header(t[0], t[2]))
        start, up, sent_header = time.time(), None, False
        for kind, ts, body in tags:
            if is_aac_header(kind, body):
                continue
            if kind == 18:
                c.sock.sendall(rtmp_client.chunk(4, 18, 1, rtmp_client.amf_str("@setDataFrame") + body))
                continue
            wait = start + ts / 1000.0 - time.time()
            if wait > 0:
                time.sleep(wait)
            if up is None and "build forward cam1 success" in a.log_text():
                up = time.time()
            if up is not None and not sent_header and time.time() - up > 1.0:
                c.sock.sendall(rtmp_client.chunk(4, 8, 1, header[2], ts))
                sent_header = True
            c.sock.sendall(rtmp_client.chunk(4 if kind == 8 else 5, kind, 1, body, ts))
            if sent_header and check.poll() is not None:
                break
        self.assertTrue(sent_header, "the forward did not come up: " + a.log_text()[-2000:])
        _, err = check.communicate(timeout=30)
        self.assertEqual(check.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(err.decode(errors="replace").strip(), "")
        noter.join(10)
        self.assertTrue(audio, "no audio reached nginx's player")
        self.assertTrue(is_aac_header(8, audio[0]), "AAC frames came before their header: %r" % audio[0][:4])

    @unittest.skipUnless(shutil.which("nginx") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"),
                         "nginx with its RTMP module is not installed")
    def test_other_spellings_of_this_server_are_loopback_and_of_a_peer_forward(self):
        # what the resolver reads as 127.0.0.1 (or, for 0.0.0.0, as this host)
        spellings = ("127.1", "0.0.0.0", "2130706433")
        a = self.server()
        pa = a.ports["rtmp"]
        pn = self.nginx(apps=[f"s{i}" for i in range(len(spellings))])
        # the policy command rewrites the sections the file has
        a.write("policy.xml", "<policy><vhosts></vhosts><urls></urls></policy>")
        self.assertTrue(self.start(a).wait_started(), a.log_text()[-2000:])
        rule = f"rtmp://127.0.0.1:{pa}/live"
        forwards = [{"host": f"{h}:{pa}", "rewrite": ""} for h in spellings]
        forwards += [{"host": f"{h}:{pn}", "rewrite": f"rtmp://127.0.0.1:{pn}/s{i}"} for i, h in enumerate(spellings)]
        req = urllib.request.Request(f"http://127.0.0.1:{a.ports['http']}/api/policy", method="POST",
                                     data=json.dumps({"vhosts": [{"vhost": rule, "forward": forwards}]}).encode())
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
            reply = json.loads(r.read())
        # the rule is copied once for each target refused
        self.assertEqual(len((reply or {}).get("vhosts", [])), len(spellings), reply)
        line = f"filter bad policy vhost({rule}) host loopback"
        self.assertTrue(lumen.wait_until(lambda: a.log_text().count(line) == len(spellings), 5), a.log_text()[-2000:])
        self.procs.append(encoder(pa, "cam1", 40))
        for i, h in enumerate(spellings):
            self.assertTrue(probe_until(f"rtmp://127.0.0.1:{pn}/s{i}/cam1", 14), f"{h}:{pn}\n{a.log_text()[-2000:]}")

    def test_silent_targets_hold_up_no_other_forward_nor_the_stop(self):
        import socket
        silent = []
        for _ in range(8):
            h = socket.socket()
            h.bind(("127.0.0.1", 0))
            h.listen(16)  # accepts, never answers: each try runs to its bound
            self.addCleanup(h.close)
            silent.append(f"127.0.0.1:{h.getsockname()[1]}")
        a, b = self.server(), self.server()
        pb = b.ports["rtmp"]
        self.start(b)
        # the silent ones come first in the rule
        sa = self.start(a, silent + [f"127.0.0.1:{pb}"])
        self.procs.append(encoder(a.ports["rtmp"], "cam1", 40))
        t0 = time.time()
        self.assertTrue(probe_until(f"rtmp://127.0.0.1:{pb}/live/cam1", 14), a.log_text()[-2000:])
        print(f"\nforward behind 8 silent targets up after {time.time() - t0:.1f} s", file=sys.stderr)
        # the silent targets' attempts are still under way
        self.assertNotIn("handshake timeout", a.log_text())
        t0 = time.time()
        self.assertEqual(sa.stop(), 0)
        took = time.time() - t0
        print(f"stop during 8 hanging attempts took {took:.1f} s", file=sys.stderr)
        self.assertLess(took, 5 * lumen.TIMEOUT_SCALE)

    def test_srt_and_rtsp_streams_forward_without_a_rewrite(self):
        a, b = self.server(), self.server()
        pb = b.ports["rtmp"]
        self.start(b)
        targets = [f"127.0.0.1:{pb}"]
        nginx = shutil.which("nginx") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")
        if nginx:
            pn = self.nginx()
            targets.append(f"127.0.0.1:{pn}")
        self.start(a, targets)
        src = ["-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
               "-t", "40", "-c:v", "libx264", "-g", "25", "-preset", "ultrafast", "-tune", "zerolatency", "-c:a", "aac"]
        sources = {
            "s1": ["-f", "mpegts", f"srt://127.0.0.1:{a.ports['srt']}?streamid=live/s1,m=publisher"],
            "r1": ["-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{a.ports['rtsp']}/live/r1"],
        }
        for out in sources.values():
            self.procs.append(subprocess.Popen(["timeout", "60", "ffmpeg", "-v", "error", "-nostdin", *src, *out],
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        for name in sources:
            for port in [pb] + ([pn] if nginx else []):
                self.assertTrue(probe_until(f"rtmp://127.0.0.1:{port}/live/{name}", 20),
                                f"{name} at {port}\n{a.log_text()[-2000:]}")
        self.assertNotIn("unsupported application", b.log_text())

if __name__ == "__main__":
    unittest.main(verbosity=2)
