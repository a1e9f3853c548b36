"""Structure checks of an MPEG-TS file (ISO/IEC 13818-1), independent of
the server's own code: packet size and sync, PAT then PMT with valid CRCs,
continuity per PID, and PTS >= DTS for every PES."""


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def _time(b):
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def check(data):
    """Returns (problems, info): a list of faults found, and what was read
    (stream types of the PMT, the first video PES payload start)."""
    problems = []
    info = {"stream_types": {}, "first_video": None, "pes": 0}
    if len(data) == 0 or len(data) % 188:
        problems.append(f"size {len(data)} is not a multiple of 188")
        return problems, info
    pmt_pid = None
    cc = {}
    pes_start = {}  # pid -> packet number of its open PES
    video_pids = set()
    for i in range(0, len(data), 188):
        p = data[i:i + 188]
        n = i // 188
        if p[0] != 0x47:
            problems.append(f"packet {n}: sync byte {p[0]:#x}")
            continue
        pusi = bool(p[1] & 0x40)
        pid = (p[1] & 0x1F) << 8 | p[2]
        afc = (p[3] >> 4) & 3
        counter = p[3] & 0x0F
        if afc & 1:
            if pid in cc and counter != (cc[pid] + 1) & 0x0F:
                problems.append(f"packet {n}: pid {pid:#x} continuity {cc[pid]} -> {counter}")
            cc[pid] = counter
        at = 4
        if afc & 2:
            at = 5 + p[4]
        payload = p[at:] if afc & 1 else b""
        if n == 0 and pid != 0:
            problems.append("first packet is not the PAT")
        if n == 1 and pid != pmt_pid:
            problems.append("second packet is not the PMT")
        if pid == 0 or pid == pmt_pid:
            if not pusi:
                continue
            sec = payload[1 + payload[0]:]
            length = (sec[1] & 0x0F) << 8 | sec[2]
            section = sec[:3 + length]
            if len(section) < 3 + length or crc32_mpeg(section) != 0:
                problems.append(f"packet {n}: bad CRC of table {sec[0]}")
                continue
            if pid == 0:
                pmt_pid = (section[10] & 0x1F) << 8 | section[11]
            else:
                info_len = (section[10] & 0x0F) << 8 | section[11]
                e = 12 + info_len
                while e + 5 <= len(section) - 4:
                    st = section[e]
                    epid = (section[e + 1] & 0x1F) << 8 | section[e + 2]
                    info["stream_types"][epid] = st
                    if st in (0x1B, 0x24):
                        video_pids.add(epid)
                    e += 5 + ((section[e + 3] & 0x0F) << 8 | section[e + 4])
            continue
        if pusi:
            info["pes"] += 1
            if payload[:3] != b"\x00\x00\x01":
                problems.append(f"packet {n}: PES start code missing")
                continue
            flags = payload[7] >> 6
            pts = dts = None
            if flags & 2:
                pts = _time(payload[9:14])
                dts = pts
            if flags == 3:
                dts = _time(payload[14:19])
            if pts is None:
                problems.append(f"packet {n}: PES without PTS")
            elif pts < dts:
                problems.append(f"packet {n}: PTS {pts} < DTS {dts}")
            if pid in video_pids and info["first_video"] is None:
                info["first_video"] = {"rai": bool(afc & 2 and p[4] and p[5] & 0x40),
                                       "es": bytes(payload[9 + payload[8]:]), "at": n}
            pes_start[pid] = n
        elif pid in video_pids and info["first_video"] is not None and pes_start.get(pid) == info["first_video"]["at"] \
                and len(info["first_video"]["es"]) < 65536:
            info["first_video"]["es"] += payload
    if pmt_pid is None:
        problems.append("no PAT")
    return problems, info


def starts_with_idr(es, hevc=False):
    """The access unit's NAL types up to its first slice include a key slice."""
    i = 0
    while True:
        j = es.find(b"\x00\x00\x01", i)
        if j < 0 or j + 3 >= len(es):
            return False
        h = es[j + 3]
        t = (h >> 1) & 0x3F if hevc else h & 0x1F
        if hevc:
            if 16 <= t <= 21:
                return True
            if t < 32:
                return False
        else:
            if t == 5:
                return True
            if 1 <= t <= 4:
                return False
        i = j + 3
