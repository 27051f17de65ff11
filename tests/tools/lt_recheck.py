#!/usr/bin/env python3
"""libtorrent's own check of a download, for the verify tests and benchmark.

Adds TORRENT with its data under SAVE_PATH (the torrent's own names), waits for the
check, then times REPEAT forced rechecks. Prints one JSON object: "pieces", one
character per piece ("1" libtorrent has it, "0" not), and "seconds", the time of each
forced recheck. The torrent is in upload mode, so libtorrent never writes its data.
"""
import argparse
import json
import sys
import time

import libtorrent as lt


def wait_checked(ses, deadline):
    while time.monotonic() < deadline:
        if ses.wait_for_alert(1000) is None:
            continue
        for a in ses.pop_alerts():
            if isinstance(a, lt.torrent_checked_alert):
                return True
            if isinstance(a, lt.torrent_error_alert):
                print("libtorrent: " + a.message(), file=sys.stderr)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("torrent")
    ap.add_argument("save_path")
    ap.add_argument("--repeat", type=int, default=0)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()

    settings = {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    }
    if args.threads > 0:
        settings["hashing_threads"] = args.threads
        settings["aio_threads"] = args.threads
    ses = lt.session(settings)
    ti = lt.torrent_info(args.torrent)
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = args.save_path
    # Added paused (the default), a torrent would never be checked.
    p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    p.flags |= lt.torrent_flags.upload_mode
    h = ses.add_torrent(p)
    if not wait_checked(ses, time.monotonic() + 600):
        print("libtorrent: the check did not finish", file=sys.stderr)
        return 1
    times = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        h.force_recheck()
        if not wait_checked(ses, time.monotonic() + 600):
            print("libtorrent: the recheck did not finish", file=sys.stderr)
            return 1
        times.append(time.perf_counter() - start)
    pieces = "".join("1" if h.have_piece(i) else "0" for i in range(ti.num_pieces()))
    print(json.dumps({"pieces": pieces, "seconds": times}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
