"""A GB28181 device for the tests: ffmpeg-made H.264 (and, if asked, ADTS
AAC in PES 0xC0) packed per frame into MPEG-PS (pack header; system header
and stream map before each IDR; PES 0xE0 with PTS) in RTP type 96, marker
on each frame's last packet. It writes a pcap for SIPp's
play_pcap_video, or sends the packets itself; PsDevice
registers over UDP with digest, answers the Catalog query and the INVITE
and publishes one channel until stopped."""
import hashlib
import re
import socket
import struct
import subprocess
import threading
import time

import lumen  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"
CLOCK = 90000
RTP_PAYLOAD = 1400

# the platform the tests configure, the one device it knows and its channel
PLATFORM = "34020000002000000001"
DEVICE = "34020000001320000001"
REALM = "3402000000"
PASSWD = "12345678"
CHANNEL = "34020000001310000001"


def gb_xml(calltimeout=2):
    """gb28181.xml naming that one platform."""
    return f"""<?xml version="1.0" encoding="utf-8"?>
<gb28181><regtimeout>60</regtimeout><calltimeout>{calltimeout}</calltimeout>
<platforms><platform id="{PLATFORM}" name="cam" devid="{DEVICE}" realm="{REALM}" passwd="{PASSWD}"/></platforms>
</gb28181>
"""


def copy_clip(url, out, seconds=3):
    """ffmpeg copies `seconds` of the stream into the file: (exit code, its complaints)."""
    r = subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-rw_timeout", "5000000", "-i", url, "-t", str(seconds),
                        "-c", "copy", "-y", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30 * lumen.TIMEOUT_SCALE)
    return r.returncode, r.stderr.decode(errors="replace")[-2000:]


def decode_clip(path):
    """Decodes the whole file: (exit code, the decoder's complaints)."""
    r = subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return r.returncode, r.stderr.decode(errors="replace").strip()


def make_h264(size="320x240", rate=25, seconds=4, gop=25):
    """Annex B H.264 without B-frames from a lavfi test pattern."""
    cmd = [FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}",
           "-t", str(seconds), "-c:v", "libx264", "-bf", "0", "-g", str(gop), "-pix_fmt", "yuv420p",
           "-f", "h264", "-"]
    return subprocess.run(cmd, stdout=subprocess.PIPE, check=True, timeout=60).stdout


def nal_units(es):
    """NAL units of an Annex B stream, start codes cut off."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", es)]
    out = []
    for i, s in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(es)
        nal = es[s + 3:end].rstrip(b"\x00")
        if nal:
            out.append(nal)
    return out


def access_units(es):
    """Frames: each slice with the parameter sets and SEI before it (one slice a frame)."""
    frames, pending = [], []
    for nal in nal_units(es):
        pending.append(nal)
        if nal[0] & 0x1F in (1, 5):
            frames.append(pending)
            pending = []
    return frames


def _crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def pack_header(scr):
    b = bytearray(b"\x00\x00\x01\xba")
    b.append(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03))
    b.append((scr >> 20) & 0xFF)
    b.append(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03))
    b.append((scr >> 5) & 0xFF)
    b.append(((scr << 3) & 0xF8) | 0x04)  # SCR extension 0
    b.append(0x01)
    mux = (6106 << 2) | 3
    b += bytes([(mux >> 16) & 0xFF, (mux >> 8) & 0xFF, mux & 0xFF])
    b.append(0xF8)  # no stuffing
    return bytes(b)


def system_header(audio=False):
    streams = b"\xe0\xe0\xe8" + (b"\xc0\xc0\x20" if audio else b"")
    body = bytes([0x80, 0xCC, 0xF5, (1 if audio else 0) << 2 | 0x00, 0xE1, 0xFF]) + streams
    return b"\x00\x00\x01\xbb" + struct.pack(">H", len(body)) + body


AUDIO_G711U = 0x91
AUDIO_AAC = 0x0F  # ADTS


VIDEO_H264 = 0x1B
VIDEO_H265 = 0x24


def stream_map(audio=False, audio_type=AUDIO_G711U, video_type=VIDEO_H264):
    es = bytes([video_type]) + b"\xe0\x00\x00" + (bytes([audio_type]) + b"\xc0\x00\x00" if audio else b"")
    body = b"\xe0\xff\x00\x00" + struct.pack(">H", len(es)) + es
    head = b"\x00\x00\x01\xbc" + struct.pack(">H", len(body) + 4) + body
    return head + struct.pack(">I", _crc32_mpeg(head))


def _pts(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                  (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts):
    out = b""
    for off in range(0, max(len(payload), 1), 65000):
        part = payload[off:off + 65000]
        out += b"\x00\x00\x01" + bytes([stream_id]) + struct.pack(">H", 8 + len(part)) + \
            b"\x80\x80\x05" + _pts(pts) + part
    return out


def ps_frame(nals, pts, audio=None, audio_type=None, video_type=VIDEO_H264):
    """One frame's pack: a key frame carries the system header and stream map
    (naming audio of audio_type, or G.711 when audio is given without one, and
    the video as video_type whatever the NAL units are)."""
    key = any(n[0] & 0x1F == 5 for n in nals)
    out = pack_header(pts)
    if key:
        declared = audio_type is not None or audio is not None
        out += system_header(declared) + stream_map(declared, audio_type or AUDIO_G711U, video_type)
    out += pes(0xE0, b"".join(b"\x00\x00\x00\x01" + n for n in nals), pts)
    if audio:
        out += pes(0xC0, audio, pts)
    return out


def make_aac(sample_rate, seconds=4):
    """ADTS AAC LC, mono, from a lavfi sine at the rate."""
    cmd = [FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={sample_rate}",
           "-t", str(seconds), "-c:a", "aac", "-ac", "1", "-f", "adts", "-"]
    return subprocess.run(cmd, stdout=subprocess.PIPE, check=True, timeout=60).stdout


def adts_frames(data):
    out, at = [], 0
    while at + 7 <= len(data):
        n = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if data[at] != 0xFF or n < 7:
            break
        out.append(data[at:at + n])
        at += n
    return out


def rtp_packets(es, rate=25, ssrc=0x1234, seq0=0, ts0=0, aac=None, aac_rate=0, video_type=VIDEO_H264):
    """(seconds, datagram) per RTP packet: each frame's pack cut at RTP_PAYLOAD bytes. With `aac`
    (ADTS at aac_rate) each frame's pack also carries the AAC frames that start in its interval."""
    out, seq = [], seq0
    step = CLOCK // rate
    audio = adts_frames(aac) if aac else []
    next_audio = 0
    for i, nals in enumerate(access_units(es)):
        ts = (ts0 + i * step) & 0xFFFFFFFF
        chunk = b""
        while audio and next_audio < len(audio) and next_audio * 1024 * rate < (i + 1) * aac_rate:
            chunk += audio[next_audio]
            next_audio += 1
        frame = ps_frame(nals, ts, chunk or None, AUDIO_AAC if audio else None, video_type)
        parts = [frame[o:o + RTP_PAYLOAD] for o in range(0, len(frame), RTP_PAYLOAD)]
        for j, part in enumerate(parts):
            marker = 0x80 if j == len(parts) - 1 else 0
            head = struct.pack(">BBHII", 0x80, marker | 96, seq & 0xFFFF, ts, ssrc)
            out.append((i / rate, head + part))
            seq += 1
    return out


def _ip_checksum(h):
    s = sum(struct.unpack(">10H", h))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def write_pcap(path, packets, src=("127.0.0.1", 6000), dst=("127.0.0.1", 7000)):
    """Ethernet/IPv4/UDP records with the packets' times (SIPp maps dst's port to the offer's)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        base = 1700000000
        for ident, (t, data) in enumerate(packets):
            udp = struct.pack(">HHHH", src[1], dst[1], 8 + len(data), 0) + data
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident & 0xFFFF, 0, 64, 17, 0,
                             socket.inet_aton(src[0]), socket.inet_aton(dst[0]))
            ip = ip[:10] + struct.pack(">H", _ip_checksum(ip)) + ip[12:]
            frame = b"\x00" * 6 + b"\x00" * 6 + b"\x08\x00" + ip + udp
            sec = base + int(t)
            usec = int(round((t - int(t)) * 1e6))
            f.write(struct.pack("<IIII", sec, usec, len(frame), len(frame)) + frame)


def send_rtp(packets, dst, stop=None, sock=None, loops=1):
    """Sends the packets at their times (frames paced in real time); a stop Event ends it early."""
    own = sock is None
    if own:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for _ in range(loops):
            start = time.monotonic()
            for t, data in packets:
                if stop is not None and stop.is_set():
                    return
                delay = start + t - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                sock.sendto(data, dst)
    finally:
        if own:
            sock.close()


def _md5(s):
    return hashlib.md5(s.encode()).hexdigest()


class PsDevice:
    """A device over UDP that registers, reports one channel and streams it when invited.

    dev = PsDevice(sip_port, platform, device, realm, passwd, channel); dev.start()
    ... the hub has live/<channel> ...; dev.stop()
    """

    def __init__(self, sip_port, platform, device, realm, passwd, channel, es=None, ip="127.0.0.1",
                 keepalive_s=1.0, aac=None, aac_rate=0, before_media=None, video_type=VIDEO_H264,
                 media_delay=0.0):
        self.dst = ("127.0.0.1", sip_port)
        self.platform, self.device, self.realm, self.passwd = platform, device, realm, passwd
        self.channel = channel
        self.es = es if es is not None else make_h264(seconds=4)
        self.aac, self.aac_rate = aac, aac_rate
        # called with the offer's (address, port) once the call is up, before the media starts
        self.before_media = before_media
        self.video_type = video_type
        self.invites = 0
        # seconds between the ACK and the first media packet
        self.media_delay = media_delay
        self.ip = ip
        self.keepalive_s = keepalive_s
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.port = self.sock.getsockname()[1]
        self.cseq = 0
        self.expires = 3600
        self.registered = threading.Event()
        self.invited = threading.Event()
        self.media_to = None
        self._stop = threading.Event()
        self._media_stop = threading.Event()
        self._threads = []

    # --- SIP out ---
    def _send(self, text, body=b""):
        self.sock.sendto(text.replace("\n", "\r\n").encode() + body, self.dst)

    def _request(self, method, extra="", body="", call_id=None):
        self.cseq += 1
        call_id = call_id or f"{method.lower()}{self.cseq}@{self.ip}"
        b = body.encode()
        self._send(f"{method} sip:{self.platform}@{self.realm} SIP/2.0\n"
                   f"Via: SIP/2.0/UDP {self.ip}:{self.port};rport;branch=z9hG4bKps{self.cseq}\n"
                   f"From: <sip:{self.device}@{self.realm}>;tag=d{self.cseq}\n"
                   f"To: <sip:{self.device}@{self.realm}>\n"
                   f"Call-ID: {call_id}\nCSeq: {self.cseq} {method}\nMax-Forwards: 70\n{extra}"
                   f"Content-Length: {len(b)}\n\n", b)

    def _register(self, nonce=None):
        extra = f"Expires: {self.expires}\nContact: <sip:{self.device}@{self.ip}:{self.port}>\n"
        if nonce:
            uri = f"sip:{self.platform}@{self.realm}"
            ha1 = _md5(f"{self.device}:{self.realm}:{self.passwd}")
            resp = _md5(f"{ha1}:{nonce}:{_md5('REGISTER:' + uri)}")
            extra += (f'Authorization: Digest username="{self.device}", realm="{self.realm}", '
                      f'nonce="{nonce}", uri="{uri}", response="{resp}", algorithm=MD5\n')
        self._request("REGISTER", extra, call_id=f"reg@{self.ip}")

    def _message(self, xml):
        self._request("MESSAGE", "Content-Type: Application/MANSCDP+xml\n", xml)

    def _answer(self, req, code, reason, extra="", body=""):
        head, _ = req.split("\r\n\r\n", 1)
        keep = [ln for ln in head.split("\r\n")[1:]
                if ln.split(":", 1)[0].strip().lower() in ("via", "from", "to", "call-id", "cseq")]
        keep = [ln + ";tag=dev" if ln.lower().startswith("to:") and "tag=" not in ln else ln for ln in keep]
        b = body.encode()
        self.sock.sendto((f"SIP/2.0 {code} {reason}\r\n" + "\r\n".join(keep) + "\r\n" +
                          extra.replace("\n", "\r\n") + f"Content-Length: {len(b)}\r\n\r\n").encode() + b,
                         self.dst)

    # --- the loop ---
    def start(self, timeout=10):
        t = threading.Thread(target=self._run, daemon=True)
        t.start()
        self._threads.append(t)
        self._register()
        return self.registered.wait(timeout)

    def _run(self):
        self.sock.settimeout(0.2)
        last_ka = 0.0
        while not self._stop.is_set():
            if self.registered.is_set() and time.monotonic() - last_ka >= self.keepalive_s:
                last_ka = time.monotonic()
                self._message(f'<?xml version="1.0" encoding="GB2312"?>\n<Notify><CmdType>Keepalive</CmdType>'
                              f'<SN>{self.cseq}</SN><DeviceID>{self.device}</DeviceID><Status>OK</Status></Notify>\n')
            try:
                data = self.sock.recv(65536).decode(errors="replace")
            except socket.timeout:
                continue
            except OSError:
                return
            self._handle(data)

    def _handle(self, msg):
        first = msg.split("\r\n", 1)[0]
        if first.startswith("SIP/2.0"):
            code = int(first.split()[1])
            if "REGISTER" in re.search(r"(?im)^cseq:(.*)$", msg).group(1):
                m = re.search(r'nonce="([^"]*)"', msg)
                if code == 401 and m:
                    self._register(m.group(1))
                elif code == 200 and self.expires:
                    self.registered.set()
            return
        method = first.split(" ", 1)[0]
        if method == "MESSAGE":
            self._answer(msg, 200, "OK")
            body = msg.split("\r\n\r\n", 1)[1]
            if "<CmdType>Catalog</CmdType>" in body:
                sn = re.search(r"<SN>(\d+)</SN>", body)
                self._message(f'<?xml version="1.0" encoding="GB2312"?>\n<Response><CmdType>Catalog</CmdType>'
                              f'<SN>{sn.group(1) if sn else 1}</SN><DeviceID>{self.device}</DeviceID>'
                              f'<SumNum>1</SumNum><DeviceList Num="1"><Item><DeviceID>{self.channel}</DeviceID>'
                              f'<Name>cam</Name><ParentID>{self.device}</ParentID><Status>ON</Status></Item>'
                              f'</DeviceList></Response>\n')
        elif method == "INVITE":
            self.invites += 1
            body = msg.split("\r\n\r\n", 1)[1]
            c = re.search(r"c=IN IP4 (\S+)", body)
            m = re.search(r"m=video (\d+)", body)
            self.media_to = (c.group(1), int(m.group(1)))
            sdp = (f"v=0\r\no={self.channel} 0 0 IN IP4 {self.ip}\r\ns=Play\r\nc=IN IP4 {self.ip}\r\n"
                   f"t=0 0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=sendonly\r\ny=0100000001\r\n")
            self._answer(msg, 200, "OK", f"Contact: <sip:{self.channel}@{self.ip}:{self.port}>\n"
                         "Content-Type: APPLICATION/SDP\n", sdp)
        elif method == "ACK":
            if self.media_to and not self.invited.is_set():
                self.invited.set()
                if self.before_media:
                    self.before_media(self.media_to)
                self._media_stop.clear()
                t = threading.Thread(target=self._media, args=(self.media_to,), daemon=True)
                t.start()
                self._threads.append(t)
        elif method == "BYE":
            self._answer(msg, 200, "OK")
            self._media_stop.set()
            self.invited.clear()
        else:
            self._answer(msg, 200, "OK")

    def _media(self, dst):
        if self.media_delay and self._media_stop.wait(self.media_delay):
            return
        packets = rtp_packets(self.es, aac=self.aac, aac_rate=self.aac_rate, video_type=self.video_type)
        span = len(access_units(self.es))
        loop = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((self.ip, 0))
            while not self._media_stop.is_set() and not self._stop.is_set():
                # each loop continues the sequence and the clock
                pk = rtp_packets(self.es, seq0=loop * len(packets), ts0=loop * span * (CLOCK // 25), aac=self.aac,
                                 aac_rate=self.aac_rate, video_type=self.video_type) if loop else packets
                send_rtp(pk, dst, self._media_stop, s)
                loop += 1

    def unregister(self):
        """REGISTER with Expires 0 (the challenge is answered by the loop)."""
        self.expires = 0
        self.registered.clear()
        self._register()

    def stop(self):
        self._stop.set()
        self._media_stop.set()
        for t in self._threads:
            t.join(timeout=5)
        self.sock.close()


def start_device(sip_port, platform, device, realm, passwd, channel, **kw):
    """A registered device publishing `channel` once the gateway invites it; None if it did not register."""
    dev = PsDevice(sip_port, platform, device, realm, passwd, channel, **kw)
    if not dev.start():
        dev.stop()
        return None
    return dev
