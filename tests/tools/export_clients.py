#!/usr/bin/env python3
"""Real clients fed an export, for the export tests: each prints one JSON object.

libtorrent RESUME
    Reads RESUME with lt.read_resume_data, adds it to a session on 127.0.0.1 and prints
    "pieces" (one character per piece: "1" the client has it) once its resume data is
    taken, "rejected" (the client threw the resume data away and checked the files), then
    forces a recheck and prints "recheck", the pieces the client finds on disk itself.
qbittorrent PROFILE
    Starts qbittorrent-nox with --profile=PROFILE (whose BT_backup the export filled) on
    127.0.0.1, and prints "torrents" (hash -> {"pieces", "state", "save_path"}) from its Web
    API once no torrent is being checked.

Every program started runs in its own process group, on loopback ports the kernel chose,
and is stopped with SIGTERM, then SIGKILL; the whole run is bounded in time.
"""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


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
    proc = subprocess.Popen(["qbittorrent-nox", "--profile=" + profile, "--webui-port=%d" % web],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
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
                              "state": t["state"], "save_path": t["save_path"]}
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
    result = {"torrents": out}
    if not out:
        # What the client said, for the test's message.
        with open(os.path.join(profile, "qbittorrent.log"), "rb") as f:
            result["log"] = f.read()[-4000:].decode("utf-8", "replace")
        logs = os.path.join(profile, "qBittorrent", "data", "logs", "qbittorrent.log")
        if os.path.exists(logs):
            with open(logs, "rb") as f:
                result["log"] += f.read()[-4000:].decode("utf-8", "replace")
    print(json.dumps(result))
    return 0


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
    proc = subprocess.Popen(["transmission-daemon", "-f", "-g", config, "--log-info"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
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
                                 "downloadDir": t["downloadDir"],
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
    result = {"torrents": out}
    if not out:
        with open(os.path.join(config, "transmission.log"), "rb") as f:
            result["log"] = f.read()[-4000:].decode("utf-8", "replace")
    print(json.dumps(result))
    return 0


def main():
    if sys.argv[1] == "libtorrent":
        return run_libtorrent(sys.argv[2])
    if sys.argv[1] == "qbittorrent":
        return run_qbittorrent(sys.argv[2])
    if sys.argv[1] == "transmission":
        return run_transmission(sys.argv[2])
    return 2


if __name__ == "__main__":
    sys.exit(main())
