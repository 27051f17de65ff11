#!/usr/bin/env python3
"""Real clients fed an export, for the export tests: each prints one JSON object.

libtorrent RESUME
    Reads RESUME with lt.read_resume_data, adds it to a session on 127.0.0.1 and prints
    "pieces" (one character per piece: "1" the client has it) once its resume data is
    taken, "rejected" (the client threw the resume data away and checked the files), then
    forces a recheck and prints "recheck", the pieces the client finds on disk itself.
qbittorrent PROFILE
    Starts qbittorrent-nox with --profile=PROFILE (whose BT_backup the export filled) on
    127.0.0.1, and prints "torrents" (hash -> {"pieces", "state", "savePath", "files"}) from
    its Web API once no torrent is being checked, then "recheck", the pieces its own check
    finds.
transmission CONFIG
    The same for transmission-daemon -g CONFIG, through its RPC.
aria2-http, aria2-ftp, aria2-bt, amule, free-port
    See main().

Every program started runs in its own process group, on loopback ports the kernel chose,
and is stopped with SIGTERM, then SIGKILL; the whole run is bounded in time.
"""
import base64
import ctypes
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawn(args, log):
    """Starts a client in its own process group, its output into log. Should this harness
    be killed (the test's deadline), the kernel kills the client too."""
    def die_with_parent():
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=die_with_parent)


def stop(proc):
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def report(out, log_path):
    """Prints what the client showed; with nothing shown, the end of its log as well."""
    result = {"torrents": out}
    if not out and os.path.exists(log_path):
        with open(log_path, "rb") as f:
            result["log"] = f.read()[-4000:].decode("utf-8", "replace")
    print(json.dumps(result))
    return 0


def run_libtorrent(resume_path):
    import libtorrent as lt

    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    })
    with open(resume_path, "rb") as f:
        params = lt.read_resume_data(f.read())
    # The export adds the torrent stopped; a stopped torrent is never rechecked by hand.
    params.flags |= lt.torrent_flags.upload_mode
    h = ses.add_torrent(params)
    rejected = []

    def wait(kind, seconds=120):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ses.wait_for_alert(500)
            for a in ses.pop_alerts():
                if isinstance(a, lt.fastresume_rejected_alert):
                    rejected.append(a.message())
                if isinstance(a, kind):
                    return True
        return False

    deadline = time.monotonic() + 120
    while h.status().state == lt.torrent_status.checking_resume_data and time.monotonic() < deadline:
        wait(lt.torrent_checked_alert, 0.5)
    st = h.status()
    pieces = "".join("1" if p else "0" for p in st.pieces)
    state = str(st.state)
    h.resume()
    h.force_recheck()
    wait(lt.torrent_checked_alert)
    time.sleep(0.2)
    recheck = "".join("1" if p else "0" for p in h.status().pieces)
    print(json.dumps({"pieces": pieces, "state": state, "rejected": rejected, "recheck": recheck}))
    return 0


def run_qbittorrent(profile):
    web, peer = free_port(), free_port()
    config = os.path.join(profile, "qBittorrent", "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "qBittorrent.conf"), "w") as f:
        f.write("[LegalNotice]\nAccepted=true\n\n"
                "[BitTorrent]\nSession\\Port=%d\nSession\\Interface=lo\n"
                "Session\\InterfaceName=lo\nSession\\InterfaceAddress=127.0.0.1\n"
                "Session\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
                "Session\\AnonymousModeEnabled=true\n\n"
                "[Network]\nPortForwardingEnabled=false\n\n[Preferences]\nConnection\\UPnP=false\nWebUI\\Address=127.0.0.1\n"
                "WebUI\\Port=%d\nWebUI\\LocalHostAuth=false\nWebUI\\CSRFProtection=false\n"
                "WebUI\\HostHeaderValidation=false\nGeneral\\StatusbarExternalIPDisplayed=false\n"
                % (peer, web))
    log = open(os.path.join(profile, "qbittorrent.log"), "wb")
    proc = spawn(["qbittorrent-nox", "--profile=" + profile, "--webui-port=%d" % web], log)
    base = "http://127.0.0.1:%d/api/v2/" % web

    def get(path):
        with urllib.request.urlopen(base + path, timeout=5) as r:
            return json.loads(r.read())

    try:
        deadline = time.monotonic() + 90
        torrents = None
        while time.monotonic() < deadline:
            try:
                torrents = get("torrents/info")
                if torrents and not any(t["state"].startswith("checking") or t["state"] == "metaDL"
                                        for t in torrents):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.3)
        out = {}
        for t in torrents or []:
            states = get("torrents/pieceStates?hash=" + t["hash"])
            out[t["hash"]] = {"pieces": "".join("1" if s == 2 else "0" for s in states),
                              "state": t["state"], "savePath": t["save_path"],
                              "files": [f["name"] for f in
                                        get("torrents/files?hash=" + t["hash"])]}
        # Then the client's own check of what lies where the resume data points it.
        for h in out:
            urllib.request.urlopen(urllib.request.Request(
                base + "torrents/recheck", data=("hashes=" + h).encode()), timeout=5).read()
        # The check is queued, and a small one can start and end between two looks: it is
        # over once it was seen, or once the pieces changed, and nothing is being checked.
        deadline = time.monotonic() + 60
        seen = False
        while time.monotonic() < deadline:
            checking = any(t["state"].startswith("checking") for t in get("torrents/info"))
            seen = seen or checking or any(
                "".join("1" if s == 2 else "0" for s in get("torrents/pieceStates?hash=" + h))
                != out[h]["pieces"] for h in out)
            if seen and not checking:
                break
            time.sleep(0.1)
        for h in out:
            states = get("torrents/pieceStates?hash=" + h)
            out[h]["recheck"] = "".join("1" if s == 2 else "0" for s in states)
            out[h]["recheckState"] = [t["state"] for t in get("torrents/info") if t["hash"] == h]
    finally:
        stop(proc)
        log.close()
    return report(out, os.path.join(profile, "qBittorrent", "data", "logs", "qbittorrent.log"))


def run_transmission(config):
    rpc, peer = free_port(), free_port()
    downloads = os.path.join(config, "downloads")
    os.makedirs(downloads, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"rpc-bind-address": "127.0.0.1", "rpc-port": rpc, "rpc-whitelist": "127.0.0.1",
                   "rpc-authentication-required": False, "rpc-host-whitelist-enabled": False,
                   "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1",
                   "peer-port": peer, "peer-port-random-on-start": False,
                   "dht-enabled": False, "lpd-enabled": False, "pex-enabled": False,
                   "utp-enabled": False, "port-forwarding-enabled": False,
                   "start-added-torrents": False, "download-dir": downloads,
                   "incomplete-dir-enabled": False, "watch-dir-enabled": False}, f)
    log = open(os.path.join(config, "transmission.log"), "wb")
    proc = spawn(["transmission-daemon", "-f", "-g", config, "--log-info"], log)
    url = "http://127.0.0.1:%d/transmission/rpc" % rpc
    session = [""]

    def call(method, **arguments):
        body = json.dumps({"method": method, "arguments": arguments}).encode()
        for _ in range(3):
            req = urllib.request.Request(url, data=body,
                                         headers={"X-Transmission-Session-Id": session[0]})
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    return json.loads(r.read())["arguments"]
            except urllib.error.HTTPError as e:
                if e.code != 409:
                    raise
                session[0] = e.headers["X-Transmission-Session-Id"]
        raise OSError("no session")

    fields = ["hashString", "pieces", "pieceCount", "status", "downloadDir", "files"]

    def pieces(t):
        raw = base64.b64decode(t["pieces"])
        return "".join("1" if raw[i // 8] & (0x80 >> (i % 8)) else "0"
                       for i in range(t["pieceCount"]))

    try:
        deadline = time.monotonic() + 90
        torrents = []
        while time.monotonic() < deadline:
            try:
                torrents = call("torrent-get", fields=fields)["torrents"]
                # 1, 2: waiting for its check, being checked.
                if torrents and not any(t["status"] in (1, 2) for t in torrents):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.3)
        out = {t["hashString"]: {"pieces": pieces(t), "status": t["status"],
                                 "savePath": t["downloadDir"],
                                 "files": [f["name"] for f in t["files"]]} for t in torrents}
        if out:
            call("torrent-verify", ids=list(out))
            deadline = time.monotonic() + 60
            seen = False
            while time.monotonic() < deadline:
                now = call("torrent-get", fields=fields)["torrents"]
                checking = any(t["status"] in (1, 2) for t in now)
                seen = seen or checking or any(pieces(t) != out[t["hashString"]]["pieces"]
                                               for t in now)
                if seen and not checking:
                    break
                time.sleep(0.1)
            for t in call("torrent-get", fields=fields)["torrents"]:
                out[t["hashString"]]["recheck"] = pieces(t)
    finally:
        stop(proc)
        log.close()
    return report(out, os.path.join(config, "transmission.log"))


class Served:
    """The byte ranges a server sent, as [first, end) pairs (bytes handed to the socket,
    which a client that only wanted the headers may never read), and the offsets asked
    for (HTTP Range, FTP REST), from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ranges = []
        self.rest = []

    def add(self, first, end):
        if end > first:
            with self.lock:
                self.ranges.append([first, end])


def http_server(path, served, port):
    import http.server

    data = open(path, "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            first, end, code = 0, len(data), 200
            header = self.headers.get("Range")
            if header and header.startswith("bytes="):
                a, _, b = header[6:].split(",")[0].partition("-")
                first = int(a)
                end = min(len(data), int(b) + 1) if b else len(data)
                code = 206
                served.rest.append(first)
            self.send_response(code)
            self.send_header("Content-Length", str(end - first))
            self.send_header("Accept-Ranges", "bytes")
            if code == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, end - 1, len(data)))
            self.end_headers()
            at = first
            try:
                while at < end:
                    n = min(16384, end - at)
                    self.wfile.write(data[at:at + n])
                    at += n
            except OSError:
                pass
            finally:
                served.add(first, at)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def ftp_server(path, served, port):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(os.path.dirname(os.path.abspath(path)), perm="elr")
    size = os.path.getsize(path)

    class Handler(FTPHandler):
        def ftp_REST(self, line):
            served.rest.append(int(line))
            return FTPHandler.ftp_REST(self, line)

        def on_file_sent(self, file):
            pass

        def ftp_RETR(self, file):
            first = self._restart_position
            result = FTPHandler.ftp_RETR(self, file)
            # The bytes sent are counted once the transfer ends (or is aborted).
            producer = self.data_channel
            if producer is not None:
                start = first

                def done(orig=producer.close):
                    served.add(start, start + producer.tot_bytes_sent)
                    orig()
                producer.close = done
            return result

    Handler.authorizer = authorizer
    Handler.passive_ports = None
    server = ThreadedFTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, kwargs={"handle_exit": False},
                     daemon=True).start()
    return server


def run_aria2(workdir, input_file, served):
    log = open(os.path.join(workdir, "aria2.log"), "wb")
    proc = spawn(
        ["aria2c", "--no-conf", "-i", input_file, "-x1", "-s1", "-j1", "--file-allocation=none",
         "--allow-overwrite=false", "--auto-file-renaming=false", "--max-tries=3",
         "--retry-wait=1", "--timeout=20", "--enable-dht=false", "--enable-dht6=false",
         "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--console-log-level=warn",
         "--summary-interval=0", "--log=" + os.path.join(workdir, "aria2c.log"),
         "--log-level=info"], log)
    try:
        status = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        stop(proc)
        log.close()
    with open(os.path.join(workdir, "aria2.log"), "rb") as f:
        said = f.read()[-3000:].decode("utf-8", "replace")
    with open(os.path.join(workdir, "aria2c.log"), "rb") as f:
        said += "".join(l for l in f.read().decode("utf-8", "replace").splitlines(True)
                        if "Range" in l or "GET" in l or "RETR" in l or "REST" in l or "control" in l.lower())
    return {"status": status, "served": sorted(served.ranges), "rest": served.rest, "log": said}


def run_aria2_bt(workdir, input_file):
    rpc = free_port()
    log = open(os.path.join(workdir, "aria2.log"), "wb")
    proc = spawn(
        ["aria2c", "--no-conf", "-i", input_file, "--enable-rpc", "--rpc-listen-all=false",
         "--rpc-listen-port=%d" % rpc, "--listen-port=%d" % free_port(),
         "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--file-allocation=none", "--seed-time=0",
         "--bt-tracker-connect-timeout=1", "--bt-stop-timeout=0", "--console-log-level=warn",
         "--summary-interval=0", "--interface=127.0.0.1"], log)

    def call(method, *params):
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": method,
                           "params": list(params)}).encode()
        with urllib.request.urlopen("http://127.0.0.1:%d/jsonrpc" % rpc, body, timeout=5) as r:
            return json.loads(r.read())["result"]

    out = {}
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not out:
            try:
                for t in call("aria2.tellActive", ["bitfield", "numPieces", "verifiedLength",
                                                   "infoHash", "status"]):
                    if "bitfield" in t and "verifiedLength" not in t:
                        bits = bin(int(t["bitfield"], 16))[2:].zfill(len(t["bitfield"]) * 4)
                        out[t["infoHash"]] = {"pieces": bits[:int(t["numPieces"])],
                                              "status": t["status"]}
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.3)
    finally:
        stop(proc)
        log.close()
    return report(out, os.path.join(workdir, "aria2.log"))


def read_part_met(path):
    """Decodes the parts of an aMule .part.met the tests look at."""
    data = open(path, "rb").read()
    at = 0

    def take(n):
        nonlocal at
        at += n
        return data[at - n:at]

    version = take(1)[0]
    date = int.from_bytes(take(4), "little")
    file_hash = take(16).hex()
    parts = int.from_bytes(take(2), "little")
    take(16 * parts)
    count = int.from_bytes(take(4), "little")
    name, size, starts, ends = None, None, {}, {}
    for _ in range(count):
        kind = take(1)[0]
        if kind & 0x80:  # new-style tag: its name is one byte
            kind &= 0x7F
            tag = bytes([take(1)[0]])
        else:
            tag = take(int.from_bytes(take(2), "little"))
        if kind == 0x02:
            value = take(int.from_bytes(take(2), "little"))
        elif kind >= 0x11 and kind <= 0x20:  # short strings of new-style tags
            value = take(kind - 0x10)
        else:
            value = int.from_bytes(take({0x03: 4, 0x08: 2, 0x09: 1, 0x0B: 8, 0x04: 4,
                                          0x07: 16, 0x01: 16}.get(kind, 4)), "little")
        if tag == b"\x01":
            name = value.decode("utf-8", "replace")
        elif tag == b"\x02":
            size = value
        elif tag[:1] == b"\x09" and len(tag) > 1:
            starts[tag[1:]] = value
        elif tag[:1] == b"\x0a" and len(tag) > 1:
            ends[tag[1:]] = value
    gaps = sorted([starts[k], ends[k]] for k in starts if k in ends)
    return {"version": version, "date": date, "hash": file_hash, "name": name, "size": size,
            "gaps": gaps, "tags": count}


def run_amule(config):
    port, udp, ec = free_port(), free_port(), free_port()
    with open(os.path.join(config, "amule.conf"), "w") as f:
        f.write("[eMule]\nPort=%d\nUDPPort=%d\nUDPDisable=1\nAddress=127.0.0.1\n"
                "Autoconnect=0\nReconnect=0\nConnectToKad=0\nConnectToED2K=0\n"
                "UPnPEnabled=0\nTempDir=%s\nIncomingDir=%s\nGeoIPEnabled=0\n"
                "[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=127.0.0.1\n"
                "ECPort=%d\nECPassword=%s\nUPnPECEnabled=0\n[WebServer]\nEnabled=0\n"
                % (port, udp, os.path.join(config, "Temp"), os.path.join(config, "Incoming"),
                   ec, hashlib.md5(b"qvtest").hexdigest()))
    logpath = os.path.join(config, "amuled.log")
    log = open(logpath, "wb")
    proc = spawn(["amuled", "-c", config, "-o"], log)
    try:
        # Its own log file is written as it goes; standard output only at the end.
        own = os.path.join(config, "logfile")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(own):
                with open(own, "rb") as f:
                    if b"starting timer" in f.read():
                        break
            time.sleep(0.2)
        time.sleep(1)
    finally:
        stop(proc)  # aMule writes its .part.met files as it ends
        log.close()
    with open(logpath, "rb") as f:
        said = f.read().decode("utf-8", "replace")
    temp = os.path.join(config, "Temp")
    mets = {n: read_part_met(os.path.join(temp, n)) for n in sorted(os.listdir(temp))
            if n.endswith(".part.met")}
    print(json.dumps({"mets": mets, "log": said[-3000:],
                      "hashing": "hashing" in said.lower() or "rehash" in said.lower()}))
    return 0


def main():
    if sys.argv[1] == "libtorrent":
        return run_libtorrent(sys.argv[2])
    if sys.argv[1] == "qbittorrent":
        return run_qbittorrent(sys.argv[2])
    if sys.argv[1] == "transmission":
        return run_transmission(sys.argv[2])
    if sys.argv[1] == "aria2-bt":
        return run_aria2_bt(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "amule":
        return run_amule(sys.argv[2])
    if sys.argv[1] == "free-port":
        print(json.dumps({"port": free_port()}))
        return 0
    if sys.argv[1] in ("aria2-http", "aria2-ftp"):
        # aria2-http WORKDIR INPUT SERVED_FILE PORT: the server on 127.0.0.1:PORT serves
        # SERVED_FILE (as /NAME over HTTP, as NAME at the FTP root), then aria2c takes INPUT.
        workdir, input_file, path, port = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
        served = Served()
        if sys.argv[1] == "aria2-http":
            server = http_server(path, served, port)
            result = run_aria2(workdir, input_file, served)
            server.shutdown()
        else:
            server = ftp_server(path, served, port)
            result = run_aria2(workdir, input_file, served)
            server.close_all()
        print(json.dumps(result))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
