"""Drives the main dialog of lumen_castd.exe itself, over the real services,
under wine and Xvfb: refused port fields, start rolled back when RTSP cannot
bind, start, an RTMP publisher in the stream tree, stop, exit from the tray.

    /usr/bin/python3 tests/win/test_dialog_real_win.py LUMEN_CASTD_EXE OUT

OUT holds the driver (the Windows build's tests/win); the screenshot and the
driver's transcript go to OUT/dialog-real-test/. The wine prefix and display
are handled as test_dialog_win.py does."""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import lumen  # noqa: E402
import test_dialog_win as dlg  # noqa: E402
from test_dialog_win import check, held, PORT_IDS, START, STOP, IDOK, IDYES  # noqa: E402

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
# HTTPS needs certificate files the shipped configuration does not name: its
# switch stays off and its port is not expected to open
RUNNING = [n for n in PORT_IDS if n != "https"]
SWITCHES_ON = [1015, 1004, 1024, 1020, 1028, 1030]
HTTPS_ON = 1017


def publisher(port):
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-re",
         "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
         "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
         "-c:a", "aac", "-f", "flv", "rtmp://127.0.0.1:%d/live/test" % port],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(d, work, ports, out):
    d.open()
    check(d.text(1000) == START, "button reads start")
    for name, cid in PORT_IDS.items():
        d.ok("set %d %d" % (cid, ports[name]))
    for cid in SWITCHES_ON:
        d.ok("check %d 1" % cid)
    d.ok("check %d 0" % HTTPS_ON)
    config_path = os.path.join(work, "config.xml")
    with open(config_path, "rb") as f:
        config = f.read()

    dlg.refuse_bad_ports(d, config_path, config, ports, RUNNING)

    holder = socket.socket()
    holder.bind(("127.0.0.1", ports["rtsp"]))
    holder.listen(1)
    try:
        d.ok("click 1000")
        box = d.ok("box", timeout=60)
        msg = box.split("\t", 1)[1]
        check(msg.startswith("启动 RTSP 失败: "), "rtsp held: message " + msg)
        d.ok("answer %d" % IDOK)
        check(d.text(1000) == START, "rtsp held: button still start")
        for name in RUNNING:
            if name != "rtsp":
                check(lumen.wait_until(lambda: not held(name, ports[name]), 5, 0.2),
                      "rtsp held: %s port closed again" % name)
    finally:
        holder.close()
    root = ET.parse(config_path).getroot()
    check(root.findtext("rtmp/port") == str(ports["rtmp"]), "config.xml holds the RTMP port")

    d.ok("click 1000")
    check(d.wait_text(1000, STOP, 30), "start: button reads stop")
    status = d.text(1005)
    check(status.startswith("服务器启动成功! [ 时间:"), "summary: " + status.replace("\r\n", " / "))
    check(",  rtmp 端口:%d " % ports["rtmp"] in status, "summary lists rtmp")
    check(all(lumen.wait_until(lambda: held(n, ports[n]), 5, 0.2) for n in RUNNING), "start: every port held")

    pub = publisher(ports["rtmp"])
    try:
        # the tree is filled when it is shown: toggle until the publisher is in
        want = "rtmp application count is : 1|0"

        def shown_with_stream():
            d.ok("click 1010")
            if d.wait_text(1010, "流通道 ---> 日志") and d.ok("tree").split("\t")[0] == want:
                return True
            d.ok("click 1010")
            d.wait_text(1010, "日志 ---> 流通道")
            return False
        check(lumen.wait_until(shown_with_stream, 30, 0.5), "toggle shows one application")
        roots = d.ok("tree").split("\t")
        check(len(roots) == 2 and roots[1].startswith("rtmp-app(") and "live/test" in roots[1],
              "tree roots %r" % roots)
        d.ok("treedbl 1")
        check(lumen.wait_until(lambda: d.ok("children 1") != "", 5, 0.2), "double click adds details")
        first = d.ok("children 1").split("\t")
        d.ok("treedbl 1")
        time.sleep(1)
        again = d.ok("children 1").split("\t")
        check(len(again) == len(first) and again[0].startswith("media-attr("), "details added once %r" % again)
        subprocess.run(["import", "-window", "root", os.path.join(out, "dialog.png")], timeout=30)
        d.ok("click 1010")
        check(d.wait_text(1010, "日志 ---> 流通道"), "toggle back")
    finally:
        pub.kill()
        pub.wait()

    d.ok("click 1000")
    d.ok("box")
    d.ok("answer %d" % IDYES)
    check(d.wait_text(1000, START, 30), "Yes: button reads start")
    check(all(lumen.wait_until(lambda: not held(n, ports[n]), 10, 0.2) for n in RUNNING), "Yes: every port closed")

    d.ok("click 1000")
    check(d.wait_text(1000, STOP, 30), "started again")
    d.ok("command 32773")
    d.ok("box")
    d.ok("answer %d" % IDOK)
    d.ok("gone", timeout=60)


def main(exe):
    out = os.path.join(dlg.OUT, "dialog-real-test")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tmp = tempfile.mkdtemp(prefix="lumen-dlgreal-")
    env = dict(os.environ, WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
    own_prefix = dlg.prepare_prefix(env, tmp)
    server = subprocess.Popen(["wineserver", "-p"], env=env) if own_prefix else None
    work = os.path.join(tmp, "work")
    os.makedirs(work)
    for f in glob.glob(os.path.join(SOURCE, "conf", "*.xml")) + glob.glob(os.path.join(SOURCE, "conf", "*.json")):
        shutil.copy(f, work)
    shutil.copy(exe, work)
    ports = {name: lumen.free_port() for name in PORT_IDS}
    app = subprocess.Popen(["wine", "explorer", "/desktop=%s,1600x900" % dlg.DESKTOP,
                            os.path.join(work, os.path.basename(exe))],
                           cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = dlg.Driver(env, out)
    try:
        run(d, work, ports, out)
        d.close()
        try:
            app.wait(timeout=30)
            check(True, "exit: process ended")
        except subprocess.TimeoutExpired:
            check(False, "exit: process ended")
        check(not any(held(n, ports[n]) for n in RUNNING), "exit: every port closed")
    finally:
        dlg.end_run(d, app, server, env, ports, tmp if own_prefix else work)
    print("%d failures" % len(dlg.failures))
    return 1 if dlg.failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    dlg.OUT = os.path.abspath(sys.argv[2])
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "/usr/bin/python3",
                               os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit(main(exe))
