"""The management API's write commands on the real binary: config.xml
rewritten with its backup, policy, black lists and GB28181 platforms
validated in full before anything is saved or applied."""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def curl(url, *args, timeout=10):
    r = subprocess.run(["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", *args, url],
                       capture_output=True, timeout=timeout + 5, stdin=subprocess.DEVNULL)
    out = r.stdout.decode(errors="replace")
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def declaration_and_comments(text):
    first = text.split("\n", 1)[0]
    return (first if first.startswith("<?xml") else None), re.findall(r"<!--.*?-->", text, re.S)


def elements(text):
    """{(path, index among same paths): (text, attributes)} of every element."""
    out = {}

    def walk(node, path):
        key = (path, sum(1 for k in out if k[0] == path))
        out[key] = ((node.text or "").strip(), sorted(node.attrib.items()))
        for child in node:
            walk(child, path + "/" + child.tag)

    root = ET.fromstring(text.encode())
    walk(root, root.tag)
    return out


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ApiWrites(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        # chunksize and the other elements a POST maps are written only where present
        self.wd.write("config.xml", lumen.config_xml(self.wd.ports).replace(
            "<rtmp><ip></ip>", "<rtmp><ip></ip><chunksize>60000</chunksize><ssl>false</ssl>").replace(
            "<config>", "<config><authurl timeout=\"3000\"></authurl><nat><rtmp></rtmp></nat>"
                        "<ssl><serverkey></serverkey><servercert></servercert></ssl>"))
        with open(os.path.join(SRC, "conf", "policy.xml")) as f:
            self.wd.write("policy.xml", f.read())
        with open(os.path.join(SRC, "conf", "ipblack.xml")) as f:
            self.wd.write("ipblack.xml", f.read())
        self.srv = lumen.Server(self.wd)
        self.base = f"http://127.0.0.1:{self.wd.ports['http']}/api/"
        # a start that succeeds drops apicall.xml once the last service runs
        ok = lumen.wait_until(lambda: self.get("status")[0] == 200, 10) and self.srv.wait_started()
        self.assertTrue(ok, self.srv.console()[-2000:])

    def tearDown(self):
        try:
            self.srv.stop()
        finally:
            lumen.kill_leftovers(self.wd)
            self.wd.cleanup()

    def get(self, cmd, *args):
        try:
            return curl(self.base + cmd, *args)
        except Exception:
            return 0, ""

    def post(self, cmd, body):
        return curl(self.base + cmd, "-X", "POST", "--data-binary", body)

    def path(self, name):
        return os.path.join(self.wd.path, name)

    def bytes(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_config_round_trip_backs_up_and_changes_one_element(self):
        code, text = self.get("config")
        self.assertEqual(code, 200)
        doc = json.loads(text)
        self.assertEqual(len(doc), 10)
        old = self.bytes("config.xml")
        doc["rtmp"]["chunk_size"] = 4096
        code, text = self.post("config", json.dumps(doc))
        self.assertEqual(code, 200, text)
        reply = json.loads(text)
        self.assertEqual(reply["bak_config"], "apicall.xml")
        self.assertEqual(reply["http_port"], self.wd.ports["http"])
        self.assertEqual(self.bytes("apicall.xml"), old)
        new = self.wd.read("config.xml")
        self.assertIn("<chunksize>4096</chunksize>", new)
        for f in ("config.xml", "apicall.xml"):
            self.assertEqual(subprocess.run(["xmllint", "--noout", self.path(f)]).returncode, 0, f)

    def test_writes_keep_the_files_declaration_and_comments(self):
        # the running server keeps the test's settings; the POSTs rewrite the shipped files
        shutil.copy(os.path.join(SRC, "conf", "config.xml"), self.path("config.xml"))
        shutil.copy(os.path.join(SRC, "conf", "gb28181.xml"), self.path("gb28181.xml"))
        gb = self.wd.read("gb28181.xml").replace("<gb28181>", "<!-- the platforms devices register with -->\n<gb28181>")
        self.wd.write("gb28181.xml", gb.replace("<regtimeout>", "<!-- seconds -->\n\t<regtimeout>"))
        doc = json.loads(self.get("config")[1])
        writes = [("config.xml", "config", json.dumps(doc)),
                  ("policy.xml", "policy", json.dumps({"vhosts": [{"vhost": "rtmp://192.0.2.7/live",
                                                                  "forward": [{"host": "192.0.2.8"}]}]})),
                  ("ipblack.xml", "ipblack", json.dumps({"tcp": {"ipv4": [{"ip": "192.0.2.1"}]}})),
                  ("gb28181.xml", "gb28181", "[]")]
        for name, cmd, body in writes:
            with self.subTest(cmd=cmd):
                before = self.wd.read(name)
                decl, comments = declaration_and_comments(before)
                self.assertTrue(decl and comments, name)
                code, text = self.post(cmd, body)
                self.assertEqual(code, 200, text)
                after = self.wd.read(name)
                self.assertNotEqual(after, before)
                self.assertEqual(declaration_and_comments(after), (decl, comments), after)
                self.assertEqual(subprocess.run(["xmllint", "--noout", self.path(name)]).returncode, 0, after)
        with open(os.path.join(SRC, "conf", "config.xml")) as f:
            self.assertEqual(self.wd.read("apicall.xml"), f.read())

    def test_restore_start_puts_the_previous_config_back(self):
        old = self.bytes("config.xml")
        doc = json.loads(self.get("config")[1])
        doc["rtmp"]["chunk_size"] = 4096
        self.assertEqual(self.post("config", json.dumps(doc))[0], 200)
        new = self.bytes("config.xml")
        self.srv.stop()
        self.srv = lumen.Server(self.wd, args=("restore",))
        # the log still holds the first start's lines: the rotation's own trace
        # is apicall.xml dropped once every service of this start runs
        self.assertTrue(lumen.wait_until(lambda: not os.path.exists(self.path("apicall.xml")), 20 * lumen.TIMEOUT_SCALE),
                        self.srv.console()[-2000:])
        self.assertEqual(self.bytes("config.xml"), old)
        self.assertEqual(self.bytes("config.bak"), new)
        self.assertEqual(json.loads(self.get("config")[1])["rtmp"]["chunk_size"], 60000)

    def test_config_refusals_change_nothing(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy = lumen.free_port()
        holder.bind(("0.0.0.0", busy))
        holder.listen(1)
        try:
            before = sha(self.path("config.xml"))
            rtmp, rtsp = lumen.free_port(), lumen.free_port()
            # a client's mistake: 400, the reason in the body too
            cases = [
                ({"http": {"port": self.wd.ports["http"], "sport": busy}}, f"https port({busy}) is used"),
                ({"rtmp": {"ssl": True}}, "ssl no config"),
                ({"rtmp": {"port": 70000}}, "rtmp.port is out of range"),
                ({"rtmp": {"port": rtmp}, "rtsp": {"port": rtmp}}, f"rtsp port({rtmp}) is used"),
                ({"global": {"auth_url": "http://127.0.0.1:1/x"}, "rtmp": {"port": "x"}}, "rtmp.port is not an integer"),
                ({"nat": {"rtmp": "a\u0001b"}}, "nat.rtmp holds control bytes"),
                ([], "config is not an object"),
                ({"rtmp": 5}, "rtmp is not an object"),
                ({"rtmp": {"port": "abc"}}, "rtmp.port is not an integer"),
                ({"rtmp": {"gopenable": True}}, "rtmp.gopenable is not a setting"),
            ]
            for body, reason in cases:
                with self.subTest(body=body):
                    code, text = self.post("config", json.dumps(body))
                    self.assertEqual(code, 400, text)
                    self.assertIn(reason, text)
                    self.assertEqual(sha(self.path("config.xml")), before)
                    self.assertFalse(os.path.exists(self.path("apicall.xml")))
            _, text = self.get("config")
            self.assertEqual(json.loads(text)["global"]["auth_url"], "")
            lumen.release_port(rtsp)
            lumen.release_port(rtmp)
        finally:
            holder.close()
            lumen.release_port(busy)

    def test_partial_config_write_keeps_every_other_value_after_a_restart(self):
        before = json.loads(self.get("config")[1])
        old = self.wd.read("config.xml")
        code, text = self.post("config", json.dumps({"rtmp": {"gop_enable": True}}))
        self.assertEqual(code, 200, text)
        self.assertEqual(json.loads(text)["http_port"], self.wd.ports["http"])
        # the file changes in the one element the body names
        new = self.wd.read("config.xml")
        self.assertIn("<gopenable>true</gopenable>", new)
        changed = elements(new)
        self.assertEqual(changed.pop(("config/rtmp/gopenable", 0)), ("true", []))
        self.assertEqual(changed, {k: v for k, v in elements(old).items() if k != ("config/rtmp/gopenable", 0)})
        self.srv.stop()
        self.srv = lumen.Server(self.wd)
        self.assertTrue(lumen.wait_until(lambda: self.get("config")[0] == 200, 10) and self.srv.wait_started(),
                        self.srv.console()[-2000:])
        after = json.loads(self.get("config")[1])
        before["rtmp"]["gop_cache"] = True
        self.assertEqual(after, before)

    def test_policy_kind_absent_keeps_its_rules(self):
        code, text = self.get("policy")
        self.assertEqual((code, json.loads(text)), (200, {"urls": [], "vhosts": []}))
        url = {"urls": [{"url": "rtmp://192.0.2.7/live/s", "forward": [{"host": "192.0.2.8", "rewrite": ""}]}]}
        self.assertEqual(self.post("policy", json.dumps(url))[0], 200)
        vh = {"vhosts": [{"vhost": " rtmp://192.0.2.7:1935/live/* ",
                          "forward": [{"host": "192.0.2.9:1936", "rewrite": ""},
                                      {"host": f"127.0.0.1:{self.wd.ports['rtmp']}", "rewrite": ""}]}]}
        code, text = self.post("policy", json.dumps(vh))
        self.assertEqual(code, 200)
        self.assertEqual(len(json.loads(text)["vhosts"]), 1)  # the loopback target
        got = json.loads(self.get("policy")[1])
        self.assertEqual([u["url"] for u in got["urls"]], ["rtmp://192.0.2.7/live/s"])
        self.assertEqual([v["vhost"] for v in got["vhosts"]], ["rtmp://192.0.2.7/live"])
        out = subprocess.run(["xmllint", "--xpath", "string(/policy/vhosts/vhost/@name)", self.path("policy.xml")],
                             capture_output=True, text=True)
        self.assertEqual(out.stdout.strip(), "rtmp://192.0.2.7/live")
        self.assertTrue(self.srv.wait_log("loopback"))
        before = sha(self.path("policy.xml"))
        for body in ('{"vhosts": {"a": 1}}', '{"vhosts": "x"}', '[]'):
            code, text = self.post("policy", body)
            self.assertEqual(code, 400, body)
            self.assertIn("Json type error", text)
        self.assertEqual(sha(self.path("policy.xml")), before)
        self.assertEqual(json.loads(self.get("policy")[1]), got)

    def test_policy_post_without_a_file_creates_it(self):
        os.unlink(self.path("policy.xml"))
        body = {"urls": [{"url": "rtmp://192.0.2.7/live/s", "forward": [{"host": "192.0.2.8", "rewrite": ""}]}]}
        code, text = self.post("policy", json.dumps(body))
        self.assertEqual(code, 200, text)
        self.assertEqual(json.loads(text), {"urls": [], "vhosts": []})
        self.assertEqual(subprocess.run(["xmllint", "--noout", self.path("policy.xml")]).returncode, 0)
        self.assertEqual([u["url"] for u in json.loads(self.get("policy")[1])["urls"]], ["rtmp://192.0.2.7/live/s"])

    def test_parallel_policy_posts_leave_get_equal_to_the_file(self):
        bodies = [json.dumps({"vhosts": [{"vhost": f"rtmp://192.0.2.{n}/live", "forward": [{"host": f"192.0.2.{n + 10}"}]}],
                              "urls": []}) for n in (1, 2)]
        procs = [subprocess.Popen(["curl", "-s", "-m", "10", "-o", "/dev/null", "-X", "POST", "--data-binary",
                                   bodies[i % 2], self.base + "policy"], stdin=subprocess.DEVNULL)
                 for i in range(20)]
        for p in procs:
            self.assertEqual(p.wait(timeout=20), 0)
        got = json.loads(self.get("policy")[1])
        out = subprocess.run(["xmllint", "--xpath", "string(/policy/vhosts/vhost/@name)", self.path("policy.xml")],
                             capture_output=True, text=True)
        self.assertEqual([v["vhost"] for v in got["vhosts"]], [out.stdout.strip()])

    def test_ipblack_takes_what_get_gives_and_refuses_what_is_no_address(self):
        body = {"tcp": {"ipv4": [{"ip": "192.0.2.1"}, {"ip": "192.0.2.1"}]}}
        code, text = self.post("ipblack", json.dumps(body))
        self.assertEqual(code, 200, text)
        got = json.loads(self.get("ipblack")[1])
        self.assertEqual(json.loads(text), got)  # the lists as they now stand
        self.assertEqual(got["tcp"]["ipv4"], ["192.0.2.1", "192.0.2.1"])
        self.assertIsNone(got["tcp"]["ipv6"])
        # posted back unchanged, the GET answer leaves the lists as they are
        self.assertEqual(self.post("ipblack", json.dumps(got)), (200, text))
        self.assertEqual(json.loads(self.get("ipblack")[1]), got)
        before = self.bytes("ipblack.xml")
        for raw in (b'{"tcp": {"ipv4": [{"ip": ""}]}}', b'{"tcp": {"ipv4": ["not-an-ip"]}}',
                    b'{"tcp": {"ipv4": [{"ip": "not-an-ip"}]}}', b'{"udp": {"ipv6": ["\xff\xfe"]}}'):
            with self.subTest(body=raw):
                r = subprocess.run(["curl", "-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                                    "--data-binary", "@-", self.base + "ipblack"],
                                   input=raw, capture_output=True, timeout=15)
                body_text, _, code = r.stdout.decode(errors="replace").rpartition("\n")
                self.assertEqual(code, "400", body_text)
                self.assertIn("is not an IPv4 or IPv6 address", body_text)
        self.assertEqual(self.bytes("ipblack.xml"), before)
        self.assertEqual(subprocess.run(["xmllint", "--noout", self.path("ipblack.xml")]).returncode, 0)
        # local peers are never on the test's list, so they still get in
        self.assertEqual(self.get("status")[0], 200)

    def test_gb28181_platforms_behind_the_local_rules(self):
        code, text = self.get("gb28181")
        self.assertEqual(code, 200, text)
        for platform in json.loads(text) or []:
            if platform.get("passwd"):
                self.assertEqual(platform["passwd"], "******")
        # the file a POST rewrites: the shipped one
        shutil.copy(os.path.join(SRC, "conf", "gb28181.xml"), self.path("gb28181.xml"))
        before = sha(self.path("gb28181.xml"))
        code, text = self.post("gb28181", "{ }")
        self.assertEqual(code, 400)
        self.assertIn("gb28181 is not an array of platforms", text)
        self.assertEqual(sha(self.path("gb28181.xml")), before)
        self.assertEqual(self.get("gb28181", "-H", "Origin: http://evil.example")[0], 403)

    @unittest.skipUnless(shutil.which("sipp"), "SIPp is not installed")
    def test_posted_platform_lets_a_device_register_at_once(self):
        shutil.copy(os.path.join(SRC, "conf", "gb28181.xml"), self.path("gb28181.xml"))
        platforms = json.loads(self.get("gb28181")[1]) or []
        new = {"id": "34020000002000000002", "name": "p2", "devid": "34020000001320000009",
               "realm": "3402000000", "passwd": "s3cret-2"}
        code, text = self.post("gb28181", json.dumps(platforms + [new]))
        self.assertEqual(code, 200, text)
        # the platforms as a GET now gives them
        self.assertEqual(json.loads(text), json.loads(self.get("gb28181")[1]))
        self.assertEqual(json.loads(text)[-1]["passwd"], "******")
        scenario = os.path.join(SRC, "tests", "e2e", "sipp", "gb_register.xml")

        def register(passwd):
            local = lumen.free_port()
            self.addCleanup(lumen.release_port, local)
            r = subprocess.run(["timeout", "30", "sipp", f"127.0.0.1:{self.wd.ports['sip']}", "-sf", scenario,
                                "-m", "1", "-t", "u1", "-i", "127.0.0.1", "-p", str(local), "-nostdin",
                                "-au", new["devid"], "-ap", passwd, "-key", "platform", new["id"],
                                "-key", "device", new["devid"], "-key", "realm", new["realm"],
                                "-auth_uri", f"{new['id']}@{new['realm']}", "-timeout", "10s", "-timeout_error"],
                               capture_output=True, text=True, timeout=40, cwd=self.wd.path,
                               stdin=subprocess.DEVNULL)
            return r.returncode, r.stdout[-1500:] + r.stderr[-1500:]

        rc, out = register(new["passwd"])
        self.assertEqual(rc, 0, out)
        self.assertNotEqual(register("wrong")[0], 0)

    def test_foreign_origin_and_rebound_host_are_refused(self):
        for cmd in ("config", "ipblack", "policy"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.get(cmd, "-H", "Origin: http://evil.example")[0], 403)
                self.assertEqual(self.get(cmd, "-H", "Host: rebind.example")[0], 403)
                self.assertEqual(self.get(cmd, "-H", "Host: localhost")[0], 200)


if __name__ == "__main__":
    unittest.main()
