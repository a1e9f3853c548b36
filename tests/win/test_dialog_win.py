"""Drives the Win32 main dialog under wine and Xvfb through our message
driver: port checks, start with roll-back, start and stop, stream tree,
tray toggling, Escape and Enter, exit from the tray menu.

    /usr/bin/python3 tests/win/test_dialog_win.py OUT

OUT holds the programs of the Windows build (its tests/win); the screenshot and the
driver's transcript are written to OUT/dialog-test/. Without a display the
test runs itself again under xvfb-run. WINEPREFIX may name a prepared
prefix (its wine server is left to its owner); otherwise one is made, with
its own server, in a temporary directory."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import lumen  # noqa: E402

START = "启动 ( start )"
STOP = "停止 ( stop )"
PORT_RANGE = "端口范围( Port range )是 1 ~ 65535 之间"
IDOK, IDCANCEL, IDYES, IDNO = 1, 2, 6, 7
PORT_IDS = {"rtmp": 1001, "rtsp": 1014, "http": 1003, "https": 1016, "turn": 1031, "srt": 1019, "sip": 1022, "ims": 1029}
SWITCH_IDS = [1015, 1004, 1017, 1024, 1020, 1028, 1030]
# a wine desktop of our own, sized for the dialog whatever display or
# desktop the prefix's other programs use
DESKTOP = "lumen_dialog"


def dialog_command(*args):
    return ["wine", "explorer", "/desktop=%s,1600x900" % DESKTOP, os.path.join(OUT, "dialog_under_test.exe")] + list(args)
UDP = {"srt", "sip"}

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Driver:
    def __init__(self, env, out):
        self.log = open(os.path.join(out, "driver.log"), "a", encoding="utf-8")
        self.p = subprocess.Popen(["wine", os.path.join(OUT, "dialog_driver.exe")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buf = b""

    def ask(self, line, timeout=40):
        self.log.write("> " + line + "\n")
        self.log.flush()
        began = time.time()
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()
        deadline = time.time() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                raise RuntimeError("driver gave no answer to " + line)
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("driver ended at " + line)
                self.buf += chunk
        answer, self.buf = self.buf.split(b"\n", 1)
        text = answer.decode("utf-8", "replace")
        self.log.write("< %s [%d ms]\n" % (text, (time.time() - began) * 1000))
        self.log.flush()
        return text

    def open(self):
        self.ok("desktop " + DESKTOP)
        return self.ok("window")

    def ok(self, line, timeout=40):
        a = self.ask(line, timeout)
        if not a.startswith("ok"):
            raise RuntimeError(line + " -> " + a)
        return a[3:]

    def text(self, control):
        return self.ok("get %d" % control).replace("\\r", "\r").replace("\\n", "\n")

    def wait_text(self, control, want, timeout=10):
        return lumen.wait_until(lambda: self.text(control) == want, timeout, 0.2)

    def close(self):
        if self.log.closed:
            return
        try:
            self.p.stdin.write(b"quit\n")
            self.p.stdin.close()
            self.p.wait(timeout=20)
        except Exception:
            self.p.kill()
            self.p.wait()
        self.log.close()


def tcp_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def udp_held(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def held(name, port):
    return udp_held(port) if name in UDP else tcp_open(port)


def link_cjk_font(env):
    # captions and the taskbar draw with Tahoma: CJK falls back to our font
    key = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink"
    for face in ("Tahoma", "MS Shell Dlg", "Microsoft Sans Serif"):
        subprocess.run(["wine", "reg", "add", key, "/v", face, "/t", "REG_MULTI_SZ", "/d",
                        "wqy-microhei.ttc,WenQuanYi Micro Hei", "/f"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def prepare_prefix(env, tmp):
    if env.get("WINEPREFIX"):
        link_cjk_font(env)
        return False
    env["WINEPREFIX"] = os.path.join(tmp, "wine")
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240,
                   check=True)
    key = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes"
    for face in ("微软雅黑", "Microsoft YaHei"):
        subprocess.run(["wine", "reg", "add", key, "/v", face, "/t", "REG_SZ", "/d", "WenQuanYi Micro Hei", "/f"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    link_cjk_font(env)
    return True


def main():
    out = os.path.join(OUT, "dialog-test")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tmp = tempfile.mkdtemp(prefix="lumen-dlg-")
    env = dict(os.environ, WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
    own_prefix = prepare_prefix(env, tmp)
    # a given prefix's server belongs to whoever runs the tests around us
    server = subprocess.Popen(["wineserver", "-p"], env=env) if own_prefix else None
    work = os.path.join(tmp, "work")
    os.makedirs(work)
    config = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n"
              "  <rtmp><port>1935</port></rtmp>\n"
              "  <rtsp><port>554</port><enable>false</enable></rtsp>\n"
              "  <http><port>80</port><enable>false</enable><sport>443</sport><ssl>false</ssl></http>\n"
              "  <webrtc><port>3478</port><enable>false</enable></webrtc>\n"
              "  <srt><port>9000</port><enable>false</enable></srt>\n"
              "  <ims><tcpport>9100</tcpport><enable>false</enable></ims>\n"
              "  <sip><port>5060</port><enable>false</enable></sip>\n"
              "  <!-- 注释 -->\n"
              "</config>\n").encode()
    with open(os.path.join(work, "config.xml"), "wb") as f:
        f.write(config)
    with open(os.path.join(work, "apicall.xml"), "wb") as f:
        f.write(config)
    ports = {name: lumen.free_port() for name in PORT_IDS}
    dialog = subprocess.Popen(dialog_command(), cwd=work, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(env, out)
    try:
        run(d, work, config, ports, out)
        d.close()  # the desktop lives while the driver is attached to it
        try:
            dialog.wait(timeout=20)
            check(True, "exit: process ended")
        except subprocess.TimeoutExpired:
            check(False, "exit: process ended")
        run_autostart(env, work, ports, out)
    finally:
        end_run(d, dialog, server, env, ports, tmp if own_prefix else work)
    print("%d failures" % len(failures))
    return 1 if failures else 0


def end_run(driver, proc, server, env, ports, scratch):
    """Everything a driven run started goes: the driver, the dialog's process,
    a wine server of our own, the port claims and the scratch directory."""
    driver.close()
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    if server:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        server.wait(timeout=60)
    for p in ports.values():
        lumen.release_port(p)
    shutil.rmtree(scratch, ignore_errors=True)


def set_ports(d, ports):
    for name, cid in PORT_IDS.items():
        d.ok("set %d %d" % (cid, ports[name]))
    for cid in SWITCH_IDS:
        d.ok("check %d 1" % cid)


def refuse_bad_ports(d, config_path, config, ports, watched):
    """Each bad port field gets the port-range message, and the start leaves
    config.xml as it was with none of the watched services listening."""
    for name, bad in (("rtmp", "0"), ("rtsp", "65536"), ("http", ""), ("ims", "80abc")):
        d.ok("set %d %s" % (PORT_IDS[name], bad))
        d.ok("click 1000")
        box = d.ok("box")
        check(box.split("\t", 1)[1] == PORT_RANGE, "%s port %r: port-range message" % (name, bad))
        d.ok("answer %d" % IDOK)
        check(d.text(1000) == START, "%s port %r: still stopped" % (name, bad))
        with open(config_path, "rb") as f:
            check(f.read() == config, "%s port %r: config.xml byte-identical" % (name, bad))
        check(not any(held(n, ports[n]) for n in watched), "%s port %r: nothing listens" % (name, bad))
        d.ok("set %d %d" % (PORT_IDS[name], ports[name]))


def run(d, work, config, ports, out):
    d.open()
    check(d.text(1000) == START, "button reads start")
    set_ports(d, ports)
    config_path = os.path.join(work, "config.xml")

    # a refused field: the message, nothing written or started
    refuse_bad_ports(d, config_path, config, ports, ports)

    # RTSP cannot bind: IM, SRT and HTTP started before it go down again
    d.ok("set %d  %d " % (PORT_IDS["rtmp"], ports["rtmp"]))  # blanks around the digits are fine
    holder = socket.socket()
    holder.bind(("127.0.0.1", ports["rtsp"]))
    holder.listen(1)
    try:
        d.ok("click 1000")
        box = d.ok("box")
        msg = box.split("\t", 1)[1]
        check(msg.startswith("启动 RTSP 失败: "), "rtsp held: message " + msg)
        d.ok("answer %d" % IDOK)
        check(d.text(1000) == START, "rtsp held: button still start")
        for name in ("ims", "srt", "http", "https", "turn", "rtmp", "sip"):
            check(not held(name, ports[name]), "rtsp held: %s port closed again" % name)
    finally:
        holder.close()
    # config.xml was rewritten before the failed start: numbers, switches
    root = ET.parse(config_path).getroot()
    for path, name in (("rtmp/port", "rtmp"), ("rtsp/port", "rtsp"), ("http/port", "http"), ("http/sport", "https"),
                       ("webrtc/port", "turn"), ("srt/port", "srt"), ("ims/tcpport", "ims"), ("sip/port", "sip")):
        check(root.findtext(path) == str(ports[name]), "config.xml %s holds the number %d" % (path, ports[name]))
    for path in ("rtsp/enable", "http/enable", "http/ssl", "webrtc/enable", "srt/enable", "ims/enable", "sip/enable"):
        check(root.findtext(path) == "true", "config.xml %s is true" % path)
    check(root.find("rtc") is None, "config.xml gains no element")

    # start
    d.ok("click 1000")
    check(d.wait_text(1000, STOP), "start: button reads stop")
    status = d.text(1005)
    check(status.startswith("服务器启动成功! [ 时间:"), "summary: " + status.replace("\r\n", " / "))
    for label, name in (("rtmp", "rtmp"), ("rtsp", "rtsp"), ("http", "http"), ("https", "https"),
                        ("turn.tcp", "turn"), ("srt", "srt"), ("ims", "ims"), ("sip.gb28181", "sip")):
        check(",  %s 端口:%d " % (label, ports[name]) in status, "summary lists %s" % label)
    check(status.endswith("]"), "summary ends with ]")
    check(all(held(n, p) for n, p in ports.items()), "start: every port held")
    check(not os.path.exists(os.path.join(work, "apicall.xml")), "start removes apicall.xml")
    check(lumen.wait_until(lambda: d.ok("lvitem 0") == "test service RTMP started", 5, 0.2),
          "log list: newest line first")
    check(d.ok("lvcount") == "500", "log list keeps 500 lines")
    d.ok("lvdbl 0")
    box = d.ok("box")
    check(box == "lumen_castd\ttest service RTMP started", "log line double click shows it: " + box)
    d.ok("answer %d" % IDOK)
    d.ok("syscommand 16")
    box = d.ok("box")
    check(box.startswith("关于\t"), "system menu item 16 opens the About box: " + box)
    d.ok("answer %d" % IDOK)
    check(d.ok("nobox") == "", "About box closed with OK")

    # stream tree
    d.ok("click 1010")
    check(d.wait_text(1010, "流通道 ---> 日志"), "toggle: button text")
    roots = d.ok("tree").split("\t")
    check(roots == ["rtmp application count is : 1|0", "rtmp-app(live/test)|0"], "tree roots %r" % roots)
    d.ok("treedbl 1")
    check(lumen.wait_until(lambda: len(d.ok("children 1").split("\t")) == 4, 5, 0.2), "double click adds details")
    d.ok("treedbl 1")
    time.sleep(1)
    kids = d.ok("children 1").split("\t")
    check(len(kids) == 4 and kids[0] == "media-attr(aac 44100Hz 2ch, h264 640x360)", "details added once %r" % kids)
    # a wine desktop made before this display (or smaller than it) clips
    # the window, and the screenshot with it
    rect, screen = d.ok("screen").split(" / ")
    l, t, r, b = map(int, rect.split())
    w, h = map(int, screen.split())
    check(0 <= l and 0 <= t and r <= w and b <= h, "dialog %s fits the screen %s" % (rect, screen))
    subprocess.run(["import", "-window", "root", os.path.join(out, "dialog.png")], timeout=30)
    d.ok("treedblchild 1 2")
    box = d.ok("box")
    check(box == "提示\t内容已复制到剪切板(text copy to clipboard)", "detail double click copies: " + box)
    d.ok("answer %d" % IDOK)
    d.ok("click 1010")
    check(d.wait_text(1010, "日志 ---> 流通道"), "toggle back")

    # visibility: tray left click, Escape, Enter
    check(d.ok("visible") == "1", "shown")
    d.ok("tray lbuttonup")
    check(lumen.wait_until(lambda: d.ok("visible") == "0", 5, 0.1), "tray click hides")
    d.ok("tray lbuttonup")
    check(lumen.wait_until(lambda: d.ok("visible") == "1", 5, 0.1), "tray click shows")
    d.ok("key enter")
    time.sleep(0.5)
    check(d.ok("visible") == "1" and d.ok("nobox") == "" and d.text(1000) == STOP, "Enter does nothing")
    d.ok("key esc")
    check(lumen.wait_until(lambda: d.ok("visible") == "0", 5, 0.1), "Escape hides")
    check(all(held(n, p) for n, p in ports.items()), "hidden: services still run")
    d.ok("tray lbuttonup")
    check(lumen.wait_until(lambda: d.ok("visible") == "1", 5, 0.1), "shown again")

    # stop: No keeps running, Yes stops everything
    d.ok("click 1000")
    box = d.ok("box")
    check(box == "Warning\tDo you want to stop the service?", "stop asks: " + box)
    d.ok("answer %d" % IDNO)
    check(d.text(1000) == STOP and all(held(n, p) for n, p in ports.items()), "No keeps running")
    d.ok("click 1000")
    d.ok("box")
    d.ok("answer %d" % IDYES)
    check(d.wait_text(1000, START), "Yes: button reads start")
    check(d.text(1005).startswith("欢迎使用 lumen_castd"), "Yes: welcome text")
    check(not any(held(n, p) for n, p in ports.items()), "Yes: every port closed")

    # running again, then the tray menu's exit: Cancel stays, OK ends
    d.ok("click 1000")
    check(d.wait_text(1000, STOP), "started again")
    d.ok("command 32773")
    box = d.ok("box")
    check(box == "提示\t您要退出当前服务器吗？", "exit asks: " + box)
    d.ok("answer %d" % IDCANCEL)
    check(d.ok("visible") == "1" and d.text(1000) == STOP, "Cancel keeps the program")
    d.ok("command 32773")
    d.ok("box")
    d.ok("answer %d" % IDOK)
    check(d.ok("gone").startswith(""), "OK ends the dialog")
    check(not any(held(n, p) for n, p in ports.items()), "exit: every port closed")


def run_autostart(env, work, ports, out):
    # "START" on the command line: running one second after opening, hidden
    p = subprocess.Popen(dialog_command("START"), cwd=work, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(env, out)
    try:
        d.open()
        check(d.wait_text(1000, STOP), "start word: running")
        check(lumen.wait_until(lambda: d.ok("visible") == "0", 5, 0.1), "start word: window hidden")
        d.ok("command 32773")
        d.ok("box")
        d.ok("answer %d" % IDOK)
        d.ok("gone")
        d.close()  # the desktop lives while the driver is attached to it
        try:
            p.wait(timeout=20)
            check(True, "start word: process ended")
        except subprocess.TimeoutExpired:
            check(False, "start word: process ended")
    finally:
        d.close()
        if p.poll() is None:
            p.kill()
            p.wait()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    OUT = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "/usr/bin/python3",
                               os.path.abspath(__file__), OUT])
    sys.exit(main())
